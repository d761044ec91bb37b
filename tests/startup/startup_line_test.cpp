/*
 * Checks the text startupLine() builds from the two configuration records, a type, a version and a
 * list of languages. The tests start from freshly loaded defaults and compare the line whole or by
 * its ending. The expected texts have a fixed part up to LANGUAGES, then optional pairs that
 * appear once their field is set. The last test changes one set of records step by step, so its
 * expectations rest on what earlier steps left.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/config.h"
#include "internal/config/code_config.h"
#include "internal/languages/languages.h"
#include "startup/startup_line.h"
#include "support/settings_env.h"

namespace ombrel {
namespace {

// In the order the line prints them; the last test passes go before bash and still expects [bash
// go].
const std::vector<std::string> kLanguages = {"bash", "go", "node", "php", "python", "ruby", "typescript"};

// Both records as the loaders give them with nothing set anywhere.
struct Defaults {
  // Built before the constructor's body calls the loaders, and destroyed after both records.
  testing::CleanSettingsEnv env;
  Config config;
  CodeConfig code;

  Defaults() {
    std::ostringstream warnings;
    config = LoadConfig("", nullptr, warnings);
    code = LoadCodeConfig("", nullptr, warnings);
  }
};

TEST(StartupLine, NothingSetCarriesEveryDefault) {
  const Defaults d;
  // An empty token keeps its key, which is why two spaces stand between TOKEN and PULL_POLICY.
  EXPECT_EQ(startupLine(d.config, d.code, "code", "1.0.0", kLanguages),
            "Starting ombrel with config: [URL https://runner.ombrel.invalid SESSION_TIMEOUT 10000 "
            "TASK_TIMEOUT 300000 CONCURRENCY 1 TYPE code VERSION 1.0.0 TOKEN  PULL_POLICY if-not-present "
            "NETWORK none INSTALL_NETWORK bridge MEMORY 512m CPUS 1 PIDS_LIMIT 256 UPLOAD_ARTIFACTS true "
            "LANGUAGES [bash go node php python ruby typescript]]");
}

TEST(StartupLine, CatalogueNamesWithTokenAndName) {
  Defaults d;
  d.config.URL = "u";
  d.config.Token = "s3cr3t-token";
  d.config.Name = "r1";
  // Taking the names from the catalogue ties the expected list to it: a language added there has
  // to be added here.
  const std::string line = startupLine(d.config, d.code, "code", "1.0.0", languageNames());
  EXPECT_EQ(line,
            "Starting ombrel with config: [URL u SESSION_TIMEOUT 10000 TASK_TIMEOUT 300000 CONCURRENCY 1 "
            "TYPE code VERSION 1.0.0 TOKEN *** PULL_POLICY if-not-present NETWORK none INSTALL_NETWORK bridge "
            "MEMORY 512m CPUS 1 PIDS_LIMIT 256 UPLOAD_ARTIFACTS true "
            "LANGUAGES [bash go node php python ruby typescript] NAME r1]");
  EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
}

TEST(StartupLine, OptionalPairsFollowInTheirOrder) {
  Defaults d;
  // A name of blanks counts as set and is printed untrimmed: separator, three blanks and separator
  // make the five spaces before INSECURE.
  d.config.Name = "   ";
  d.config.Insecure = true;
  d.config.Tags = "a,b";
  d.config.Description = "d";
  d.config.Temporary = true;  // never reported, like the fields below
  d.config.Untagged = false;
  d.code.DefaultLanguage = "python";
  d.code.DockerHost = "unix:///s";
  // Neither User nor Images has a pair in the expected ending, so one printed after CPUS would
  // fail the test.
  d.code.User = "1:1";
  d.code.Images = {{"python", "p"}};
  d.code.CPUs = 0.5;
  d.code.UploadArtifacts = false;
  d.code.outputLimit = "4m";
  d.code.runtime = "runsc";
  d.code.installRuntime = "runc";
  d.code.diskLimit = "1g";
  const std::string line = startupLine(d.config, d.code, "code", "1.0.0", {"go", "bash"});
  EXPECT_TRUE(
      line.ends_with("CPUS 0.5 PIDS_LIMIT 256 UPLOAD_ARTIFACTS false LANGUAGES [bash go] NAME     "
                     "INSECURE true TAGS a,b DESCRIPTION d DEFAULT_LANGUAGE python DOCKER_HOST unix:///s "
                     "OUTPUT_LIMIT 4m RUNTIME runsc INSTALL_RUNTIME runc DISK_LIMIT 1g]"))
      << line;
  // With diskLimit empty its pair goes, and LISTEN_ADDRESS directly follows INSTALL_RUNTIME.
  d.code.outputLimit.clear();
  d.code.diskLimit.clear();

  d.config.listenAddress = "127.0.0.1:9252";
  EXPECT_TRUE(startupLine(d.config, d.code, "code", "1.0.0", {})
                  .ends_with("RUNTIME runsc INSTALL_RUNTIME runc LISTEN_ADDRESS 127.0.0.1:9252]"));
  d.config.maxTaskSize = "128m";
  d.code.allowedNetworks = "host";
  d.code.allowedImages = "python:*, lab/*";
  d.code.artifactLimit = "1g";
  EXPECT_TRUE(startupLine(d.config, d.code, "code", "1.0.0", {})
                  .ends_with("LISTEN_ADDRESS 127.0.0.1:9252 MAX_TASK_SIZE 128m ALLOWED_NETWORKS host ALLOWED_IMAGES "
                             "python:*, lab/* ARTIFACT_LIMIT 1g]"));
  // Unlike Insecure, which loses its pair when false, this optional is printed even as false; only
  // reset() removes it.
  d.config.outboundMerge = false;
  EXPECT_TRUE(startupLine(d.config, d.code, "code", "1.0.0", {}).ends_with("ARTIFACT_LIMIT 1g OUTBOUND_MERGE false]"));
  d.config.outboundMerge.reset();
  d.config.listenAddress.clear();
  d.config.maxTaskSize.clear();
  d.code.allowedNetworks.clear();
  d.code.allowedImages.clear();
  d.code.artifactLimit.clear();

  d.config.Insecure = false;
  d.config.Name.clear();
  d.code.runtime.clear();
  d.code.installRuntime.clear();
  const std::string without = startupLine(d.config, d.code, "code", "1.0.0", {});
  // An empty list still prints its brackets, and TAGS right after them shows that NAME and
  // INSECURE are both gone.
  EXPECT_TRUE(without.ends_with("LANGUAGES [] TAGS a,b DESCRIPTION d DEFAULT_LANGUAGE python DOCKER_HOST unix:///s]"))
      << without;
}

}  // namespace
}  // namespace ombrel
