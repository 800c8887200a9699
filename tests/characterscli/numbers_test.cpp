// Integers travel exactly: a token budget past 2^53 reaches the platform
// with every digit, and the platform's reply prints with them too.
#include <string>

#include "characterscli/helpers.h"

namespace characterscli {
namespace {

// 9007199254740993 is 2^53 + 1, the first integer a double cannot hold: a value that went through
// a double would come out as 9007199254740992. The checks compare text, since parsing both sides
// could round them alike and hide the loss.
TEST(numbers_Budget, IntegersPast2To53AreSentAndPrintedExactly) {
  Env e;
  e.p.Characters().AddCharacter(Parse(R"({"id":"c1","name":"Ada"})"));
  BlackBoxResult r =
      e.Run({"characters", "tasks", "create", "c1", "--prompt", "p", "--budget-tokens", "9007199254740993"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto posts = e.p.RequestsTo("POST", "/api/ai-characters/c1/scheduled-tasks");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"prompt":"p","task_budget_tokens":9007199254740993})");
  EXPECT_NE(r.out.find("\"task_budget_tokens\": 9007199254740993"), std::string::npos) << r.out;
  const std::string id = Parse(r.out).value("id", "");

  // The last two values are the ends of the signed 64-bit range. Requests pile up over the rounds,
  // so puts.back() picks the one this round sent.
  for (const std::string n : {"9007199254740993", "9223372036854775807", "-9223372036854775808"}) {
    r = e.Run({"characters", "tasks", "update", "c1", id, "--budget-tokens", n});
    ASSERT_EQ(r.exit_code, 0) << n << ": " << r.err;
    const auto puts = e.p.RequestsTo("PUT", "/api/ai-characters/c1/scheduled-tasks/" + id);
    ASSERT_FALSE(puts.empty());
    EXPECT_EQ(puts.back().body, "{\"task_budget_tokens\":" + n + "}");
  }
}

}  // namespace
}  // namespace characterscli
