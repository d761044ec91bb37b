// When a start must ask the engine whether it sees the workspace base: read
// from mount tables as a host and as containers show them.
#include "internal/executor/base_visibility.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

// In a mountinfo line the fourth field is the folder within the file system that is mounted, and
// the fifth is where it appears. Here both are "/".
constexpr const char* kHostRoot = "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n";
// An overlay root is a container's own layer, so a base that lies directly on it is not a path
// shared with the engine's host.
constexpr const char* kContainerRoot = "500 400 0:41 / / rw,relatime - overlay overlay rw,lowerdir=/l\n";

// The mount nearest to the base decides. An overlay asks; a folder mounted at its own path, as
// /var/lib/ombrel on /var/lib/ombrel, does not; one from another path, as /srv/runner there, does.
// A whole file system ("/" mounted at /var) does not ask either.
TEST(BaseVisibility, OnlyALayerOrAFolderFromElsewhereAsksTheEngine) {
  struct Case {
    std::string name, mountinfo, base;
    // True when the table alone cannot show that the engine sees the same folder.
    bool asks;
  };
  const std::vector<Case> cases = {
      {"host, base on the root file system", kHostRoot, "/var/lib/ombrel", false},
      {"host, /var a file system of its own", std::string(kHostRoot) + "30 28 254:1 / /var rw - ext4 /dev/vdb rw\n",
       "/var/lib/ombrel", false},
      {"unit, state folder bound onto itself",
       std::string(kHostRoot) + "40 28 254:0 /var/lib/ombrel /var/lib/ombrel rw - ext4 /dev/vda rw\n",
       "/var/lib/ombrel/ombrel-workspace-x", false},
      {"container, base not mounted", kContainerRoot, "/var/lib/ombrel", true},
      {"container, host folder at the same path",
       std::string(kContainerRoot) + "510 500 254:0 /var/lib/ombrel /var/lib/ombrel rw - ext4 /dev/vda rw\n",
       "/var/lib/ombrel", false},
      {"container, host folder from another path",
       std::string(kContainerRoot) + "510 500 254:0 /srv/runner /var/lib/ombrel rw - ext4 /dev/vda rw\n",
       "/var/lib/ombrel", true},
      {"container, the nearest mount decides",
       std::string(kContainerRoot) + "510 500 254:0 /var/lib /var/lib rw - ext4 /dev/vda rw\n" +
           "520 510 254:0 /data/x /var/lib/ombrel rw - ext4 /dev/vda rw\n",
       "/var/lib/ombrel", true},
      {"escaped blank in the mount point",
       std::string(kContainerRoot) + "510 500 254:0 /state\\040dir /state\\040dir rw - ext4 /dev/vda rw\n",
       "/state dir", false},
      {"a sibling with a longer name does not hold the base",
       std::string(kHostRoot) + "510 28 254:0 /elsewhere /var/lib/ombrel2 rw - ext4 /dev/vda rw\n", "/var/lib/ombrel",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engineMayNotSeeBase(c.mountinfo, c.base), c.asks) << c.name;
  }
}

}  // namespace
}  // namespace ombrel
