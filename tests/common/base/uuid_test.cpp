// UUID text forms and fresh random IDs, also across a fork.
#include "common/base/uuid.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(Uuid, AcceptedForms) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const std::string& s : {canonical, std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), "urn:uuid:" + canonical,
                               "URN:UUID:" + canonical, "{" + canonical + "}", "(" + canonical + ")",
                               std::string("6ba7b8109dad11d180b400c04fd430c8")}) {
    auto r = parseUUID(s);
    ASSERT_TRUE(r.has_value()) << s;
    EXPECT_EQ(formatUUID(*r), canonical) << s;
  }
  for (const std::string& s :
       {std::string(""), std::string("not-a-uuid"), "urn:uuix:" + canonical,
        std::string("6ba7b810x9dad-11d1-80b4-00c04fd430c8"), std::string("6ba7b8109dad11d180b400c04fd430cg")})
    EXPECT_FALSE(isValidUUID(s)) << s;
  EXPECT_EQ(parseUUID("abc").error().message(), "invalid UUID length: 3");
}

TEST(Uuid, NewIsVersion4AndDistinct) {
  // Enough IDs to run through several refills of the per-thread random bytes.
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = newUUID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;
    EXPECT_TRUE(isValidUUID(id));
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

// A forked child must not repeat the IDs its parent is about to hand out.
TEST(Uuid, ForkedChildDrawsItsOwnBytes) {
  newUUID();  // the parent's buffer now holds unused bytes
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto id = newUUID();
    _exit(write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string child(36, '\0');
  ASSERT_EQ(read(fds[0], child.data(), child.size()), 36);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_NE(newUUID(), child);
}

}  // namespace
}  // namespace ombrel
