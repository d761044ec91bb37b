/*
 * Tests how an artifact id is drawn from a reply body. One table pairs bodies with the expected
 * id, covering replies that hold the id at the top level and replies that wrap it in a data
 * object. A body that yields no id gives an empty string, not an error, so a caller has to check
 * for empty.
 */
#include "common/artifact_storage/storage_reply.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(ParseArtifactID, FollowsTheDecodingRules) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string_view want;
  };
  // Top-level keys win; the envelope counts only if success is the boolean true and meta, when
  // present, has the right shape. So {"success":true,"data":{"id":"d1"}} gives d1, while adding a
  // number in meta.timestamp voids the reply. Key names match in any letter case, and artifact_id
  // comes before id at both levels.
  const Case cases[] = {
      {"empty body", "", ""},
      {"not JSON", "<html>ok</html>", ""},
      {"literal null", "null", ""},
      {"not an object", R"(["a1"])", ""},
      {"flat, both keys: artifact_id wins", R"({"id":"i1","artifact_id":"a1"})", "a1"},
      {"flat, id only", R"({"id":"i1"})", "i1"},
      {"flat, empty artifact_id falls back to id", R"({"artifact_id":"","id":"i1"})", "i1"},
      {"flat, keys in another letter case", R"({"ARTIFACT_ID":"a1","Id":"i1"})", "a1"},
      {"flat, the later of two keys for one field wins", R"({"artifact_id":"exact","Artifact_Id":"folded"})", "folded"},
      {"flat, null leaves the field empty", R"({"artifact_id":null,"id":"i1"})", "i1"},
      {"envelope with id in data", R"({"success":true,"data":{"id":"d1"}})", "d1"},
      {"envelope, artifact_id wins in data", R"({"success":true,"data":{"id":"d1","artifact_id":"d2"}})", "d2"},
      {"envelope, keys in another letter case", R"({"SUCCESS":true,"Data":{"ID":"d1"}})", "d1"},
      {"envelope with string meta", R"({"success":true,"data":{"id":"d1"},"meta":{"timestamp":"t","path":"/p"}})",
       "d1"},
      {"envelope with null meta", R"({"success":true,"data":{"id":"d1"},"meta":null})", "d1"},
      {"envelope, success false", R"({"success":false,"data":{"id":"d1"}})", ""},
      {"envelope, success missing", R"({"data":{"id":"d1"}})", ""},
      {"envelope, success as a string", R"({"success":"true","data":{"id":"d1"}})", ""},
      {"envelope, number in meta.timestamp", R"({"success":true,"data":{"id":"d1"},"meta":{"timestamp":1}})", ""},
      {"envelope, meta not an object", R"({"success":true,"data":{"id":"d1"},"meta":"m"})", ""},
      {"envelope, data without either key", R"({"success":true,"data":{"name":"x"}})", ""},
      {"envelope, data not an object", R"({"success":true,"data":"d1"})", ""},
      {"envelope, data null", R"({"success":true,"data":null})", ""},
      // A number for id fails the flat decoding; the envelope reading then finds nothing.
      {"flat, number for id", R"({"id":5,"artifact_id":"a1"})", ""},
      {"envelope, number for id in data", R"({"success":true,"data":{"id":7}})", ""},
      // Flat keys are read before the envelope.
      {"flat keys beside an envelope", R"({"success":true,"data":{"id":"d1"},"id":"top"})", "top"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(parseArtifactID(c.body), c.want) << c.name;
}

}  // namespace
}  // namespace ombrel
