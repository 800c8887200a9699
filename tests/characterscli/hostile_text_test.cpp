// Characters, skills and connections from the platform whose text carries
// control characters (escape sequences, bells, tabs, line breaks, C1 codes,
// line separators) reach the terminal's tables escaped: one row per item,
// the columns kept. The JSON output keeps the platform's text.
#include <string>
#include <vector>

#include "characterscli/helpers.h"
#include "support/terminal_text.h"

namespace characterscli {
namespace {

using namespace vux::testsupport::hostile;
using vux::testsupport::ExpectNoRawControls;

// Each table is compared whole, so widths count as well as text. Columns are sized by the escaped
// form: the first id takes 18 characters once escaped, and with the two-space gap NAME starts at
// offset 20.
TEST(characters_HostileText, TablesKeepTheirRowsAndColumns) {
  Env e;
  FakeCharacters& fc = e.p.Characters();
  // Printed raw, the line break in the name would start a new line that looks like a row for an
  // item c9.
  fc.AddCharacter(Value{{"id", "c1" + kTitle},
                        {"name", "Ada\r\nc9  Forged"},
                        {"character_type", "text" + kClear},
                        {"is_active", true},
                        {"ai_model", "gemini" + kLS + "pro"}});
  // Type and model are missing here and must come out as blank cells, with the columns after them
  // still aligned.
  fc.AddCharacter(Value{{"id", "c2"}, {"name", "Bo\tcell" + kCSI + "2J"}, {"is_active", false}});
  // In "re\asearch" the \a is a bell followed by "search", which the table shows as re\x07search.
  fc.SetAvailableSkills(Value::array({Value{{"name", "web" + kClip},
                                            {"displayName", "Web\nsearch"},
                                            {"category", "re\asearch"},
                                            {"description", "Finds" + kPS + "things\r"}},
                                      Value{{"name", "plain"}, {"description", "ok"}}}));
  // The allowed actions become one EVENTS cell joined by commas, so each of them needs escaping
  // too.
  fc.AddConnection("c2", Value{{"id", "k1" + kClear},
                               {"character_id", "c2"},
                               {"connection_type", "webhook"},
                               {"connection_name", "Ops\thook\nk9  forged"},
                               {"is_active", true},
                               {"allowed_actions", Value::array({"chat" + kTitle, "skill"})},
                               {"connection_config", Value{{"url", "https://h.example/x" + kCSI + "31m"}}}});
  // Without allowed actions the EVENTS cell reads "(none)"; without a URL the last cell is blank.
  fc.AddConnection("c2", Value{{"id", "k2"}, {"character_id", "c2"}, {"connection_type", "webhook"},
                               {"connection_name", "n"}, {"is_active", false}});
  struct Case {
    std::vector<std::string> args;
    std::string table;
  };
  const Case cases[] = {
      {{"characters", "list"},
       "ID                  NAME               TYPE         ACTIVE  MODEL\n"
       "c1\\x1b]0;pwned\\x07  Ada\\r\\nc9  Forged  text\\x1b[2J  yes     gemini\\u2028pro\n"
       "c2                  Bo\\tcell\\u009b2J                no      \n"},
      {{"characters", "skills", "available"},
       "NAME                       DISPLAY      CATEGORY      DESCRIPTION\n"
       "web\\x1b]52;c;ZXZpbA==\\x07  Web\\nsearch  re\\x07search  Finds\\u2029things\\r\n"
       "plain                                                 ok\n"},
      {{"characters", "webhooks", "list", "c2"},
       "ID         NAME                   TYPE     ACTIVE  EVENTS                      URL\n"
       "k1\\x1b[2J  Ops\\thook\\nk9  forged  webhook  yes     chat\\x1b]0;pwned\\x07,skill  https://h.example/x\\u009b31m\n"
       "k2         n                      webhook  no      (none)                      \n"},
  };
  // Every command runs twice, first as a table and then as JSON, over the same platform data.
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--pretty");
    BlackBoxResult r = e.Run(args);
    const std::string what = c.args[1] + " --pretty";
    ASSERT_EQ(r.exit_code, 0) << what << ": " << r.err;
    ExpectNoRawControls(r.out, what + " (stdout)");
    ExpectNoRawControls(r.err, what + " (stderr)");
    EXPECT_EQ(r.out, c.table) << what;

    // JSON carries the text as the platform sent it.
    r = e.Run(c.args);
    ASSERT_EQ(r.exit_code, 0) << c.args[1] << ": " << r.err;
    ExpectNoRawControls(r.out, c.args[1] + " (JSON)", true);
    // Two elements, so the line break in a name has not turned into an extra item.
    EXPECT_EQ(Parse(r.out).size(), 2u) << r.out;
  }
  BlackBoxResult r = e.Run({"characters", "list"});
  // Parsing undoes the JSON escapes, so this compares with the exact text given to the fake,
  // carriage return and line feed included.
  EXPECT_EQ(Parse(r.out)[0]["name"], "Ada\r\nc9  Forged");
  EXPECT_EQ(Parse(r.out)[0]["id"], "c1" + kTitle);
}

}  // namespace
}  // namespace characterscli
