// The generation routines (text, code, images, music) against the fake
// Gemini: what they send and how they read the replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "media/helpers.h"

namespace {

using namespace mediatest;

// Calls the generators with the fake server's address as their base URL and checks both directions
// of the exchange. A test queues a reply for the next call or sets a default, runs a generator,
// and compares the text, bytes, file extension or error it yields. Request shapes are checked
// afterwards from the recorded bodies and model names, which stand in call order, so an index
// there depends on the order of the calls above it.
const char* kKey = "AIza-media-test-KEY";

TEST(media_Fences, StripCodeFences) {
  // A fence counts only at the start of the trimmed text, and its whole first line goes, language
  // tag included. Thus "```json" and the spaces around the object both vanish, while a lone "```"
  // leaves an empty string, which callers report as an error.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  plain answer \n", "plain answer"},
      {"```python\nprint(1)\nprint(2)\n```", "print(1)\nprint(2)"},
      {"```json\n  {\"a\": 1}  \n```  \n", "{\"a\": 1}"},
      {"```", ""},
      {"```\n```", ""},
      {"```go\nx := 1\ny := 2", "x := 1\ny := 2"},  // no closing fence: every line after the first
      {"text ```not a fence```", "text ```not a fence```"},
  };
  for (const auto& c : cases) EXPECT_EQ(md::stripCodeFences(c.in), c.want) << c.in;
}

TEST(media_Grounding, DistinctSourcesInOrderAndQueries) {
  md::TextGenResult r;
  Value meta = gm::Grounding({"q one", "q two"}, {{"https://a.example/x", "A"},
                                                  {"  ", "blank"},
                                                  {"https://b.example/", "B"},
                                                  {"https://a.example/x", "A again"},
                                                  {"", "no uri"}});
  // This chunk has no web entry, so it must add no citation. Of the six chunks two survive: the
  // blank, the empty and the repeated URI drop out as well.
  meta["groundingChunks"].push_back(Value{{"retrievedContext", {{"uri", "https://c.example"}}}});
  md::addGrounding(r, meta);
  EXPECT_EQ(r.SearchQueries, (std::vector<std::string>{"q one", "q two"}));
  ASSERT_EQ(r.Citations.size(), 2u);
  EXPECT_EQ(r.Citations[0].URL, "https://a.example/x");
  EXPECT_EQ(r.Citations[0].Title, "A");  // a repeated URI keeps its first title
  EXPECT_EQ(r.Citations[1].URL, "https://b.example/");
  // Null metadata is accepted and leaves what was gathered before as it was.
  md::addGrounding(r, nullptr);
  EXPECT_EQ(r.Citations.size(), 2u);
  // The printed form leaves empty fields out.
  md::TextGenResult plain{"hi", {}, {}};
  EXPECT_EQ(vux::json::Marshal(plain), R"({"text":"hi"})");
  // The title comes first in a citation and the URL second, so this one has an empty title, and
  // its key is missing from the printed form.
  md::TextGenResult untitled{"hi", {{"", "https://u"}}, {"q"}};
  EXPECT_EQ(vux::json::Marshal(untitled), R"({"text":"hi","citations":[{"url":"https://u"}],"search_queries":["q"]})");
}

TEST(media_Text, RequestShapeFollowsTheOptions) {
  FakeGemini g;
  g.AcceptKeys({kKey});
  // The empty model name makes this the reply for both models used below.
  g.Default("", GeminiReply::Text("answer"));

  md::TextGenOptions plain;
  plain.BaseURL = g.URL();
  EXPECT_EQ(md::GenTextDetailedWithOptions(Ctx(), kKey, "p", plain).Text, "answer");

  md::TextGenOptions full;
  full.BaseURL = g.URL();
  full.Model = "gemini-3.1-pro-preview";
  full.Images = {{"IMG", "image/png"}};
  full.Files = {{"https://files/f1", "audio/mpeg"}};
  full.Search = true;
  full.ResponseSchema = Value{{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
  md::GenTextDetailedWithOptions(Ctx(), kKey, "the prompt", full);

  md::TextGenOptions schemaOnly;
  schemaOnly.BaseURL = g.URL();
  // An empty schema object still counts as set. The third body must therefore ask for JSON,
  // although the schema says nothing.
  schemaOnly.ResponseSchema = Value::object();
  md::GenTextDetailedWithOptions(Ctx(), kKey, "p", schemaOnly);

  auto bodies = g.GenerateBodies();
  ASSERT_EQ(bodies.size(), 3u);
  // Two calls left the model empty and got the default; the one in the middle named its own.
  EXPECT_EQ(g.GenerateModels(), (std::vector<std::string>{"gemini-3-flash-preview", "gemini-3.1-pro-preview",
                                                           "gemini-3-flash-preview"}));
  // No option: no configuration at all.
  EXPECT_FALSE(bodies[0].contains("generationConfig"));
  EXPECT_FALSE(bodies[0].contains("tools"));
  EXPECT_EQ(bodies[0]["contents"][0]["role"], "user");

  const Value& b = bodies[1];
  const Value& parts = b["contents"][0]["parts"];
  // The prompt comes first, then the images, then the files. Image bytes travel inline as base64,
  // while a file is sent as its URI and type.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["text"], "the prompt");
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/png");
  EXPECT_EQ(parts[1]["inlineData"]["data"], "SU1H");  // "IMG"
  EXPECT_EQ(parts[2]["fileData"]["fileUri"], "https://files/f1");
  EXPECT_EQ(parts[2]["fileData"]["mimeType"], "audio/mpeg");
  EXPECT_EQ(J(b["tools"]), J(Value::parse(R"([{"googleSearch":{}}])")));
  EXPECT_EQ(b["generationConfig"]["responseMimeType"], "application/json");
  // The schema passes through as given, under responseJsonSchema; the encoded forms are compared,
  // so key order plays no part.
  EXPECT_EQ(J(b["generationConfig"]["responseJsonSchema"]), J(*full.ResponseSchema));

  EXPECT_EQ(bodies[2]["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_FALSE(bodies[2].contains("tools"));
  EXPECT_TRUE(g.KeyInURL().empty());
}

TEST(media_Text, RepliesAndTheirErrors) {
  FakeGemini g;
  md::TextGenOptions o;
  o.BaseURL = g.URL();
  auto gen = [&] { return md::GenTextDetailedWithOptions(Ctx(), kKey, "p", o); };

  g.Queue("", GeminiReply::Parts({gm::TextPart("thinking... ", true), gm::TextPart("```json\n{\"a\":1}\n```")}));
  EXPECT_EQ(gen().Text, "thinking... ```json\n{\"a\":1}\n```") << "thought parts are kept, so the fence is not first";

  // The fence opens in one part and closes in the next. Stripping works here because the parts are
  // joined first: the joined text is a complete fenced block.
  g.Queue("", GeminiReply::Parts({gm::TextPart("```json\n{\"a\":1}"), gm::TextPart("\n```")}));
  EXPECT_EQ(gen().Text, "{\"a\":1}");

  g.Queue("", GeminiReply::Raw(200, gm::Response({gm::Candidate({gm::TextPart("grounded")})},
                                                 gm::Grounding({"who"}, {{"https://s.example", "S"}}))));
  md::TextGenResult r = gen();
  EXPECT_EQ(r.SearchQueries, std::vector<std::string>{"who"});
  ASSERT_EQ(r.Citations.size(), 1u);

  // The first two replies do carry text, but nothing is left of it after the fence or the spaces
  // are stripped, so the check for emptiness has to follow the stripping. An empty finish reason
  // is reported as "unknown".
  struct Case {
    GeminiReply reply;
    std::string want;
  } cases[] = {
      {GeminiReply::Text("```"), "model returned no text"},
      {GeminiReply::Text("  \n "), "model returned no text"},
      {GeminiReply::NoCandidates(), "no candidates returned from gemini-3-flash-preview"},
      {GeminiReply::NoContent("SAFETY"), "gemini-3-flash-preview returned no content (finish reason: SAFETY)"},
      {GeminiReply::NoContent(""), "gemini-3-flash-preview returned no content (finish reason: unknown)"},
  };
  for (auto& c : cases) {
    g.Queue("", c.reply);
    EXPECT_EQ(ErrorOf([&] { gen(); }), c.want);
  }

  // A refusal comes back as the API error, whose reason stays readable.
  g.Queue("", GeminiReply::CreditsExhausted(2500000, 999));
  // Catching the exact type shows that the error arrives as an APIError; an error of another type
  // would escape the handler and fail the test. current_exception has to be read inside the
  // handler, while the exception is still being handled.
  try {
    gen();
    FAIL() << "no error";
  } catch (const gc::APIError& e) {
    EXPECT_EQ(e.Code, 402);
    EXPECT_EQ(gc::ErrorReason(std::current_exception()), "AI_CREDITS_EXHAUSTED");
  }

  // A refused base URL fails before any request.
  md::TextGenOptions remote;
  // Plain http is accepted for the local fake but not for this host. The count before and after
  // shows that the call did not fall back to another address.
  remote.BaseURL = "http://gemini.example.com";
  size_t before = g.GenerateBodies().size();
  EXPECT_EQ(ErrorOf([&] { md::GenTextDetailedWithOptions(Ctx(), kKey, "p", remote); }),
            "gemini_base_url must be an absolute https:// URL (or http://localhost for development)");
  EXPECT_EQ(g.GenerateBodies().size(), before);
}

TEST(media_Code, PreambleNamesTheAllowedHosts) {
  // With no hosts the sentence still has to read as a ban, so the list becomes "none (no network
  // access)" and is not left blank.
  EXPECT_NE(md::pythonCodePrompt({}, "t").find("ONLY to these hosts (HTTPS): none (no network access). Any other"),
            std::string::npos);
  std::string two = md::pythonCodePrompt({"api.example.com", "data.example.org"}, "sum the numbers");
  EXPECT_NE(two.find("(HTTPS): api.example.com, data.example.org. Any other host will be refused."),
            std::string::npos);
  // The task must close the prompt, after the rules, so the end of the string is compared and not
  // just searched for.
  EXPECT_EQ(two.substr(two.size() - std::string("\n\nTask:\nsum the numbers").size()), "\n\nTask:\nsum the numbers");

  FakeGemini g;
  g.Queue("", GeminiReply::Text("```python\nprint('hi')\n```"));
  EXPECT_EQ(md::GenPythonCode(Ctx(), kKey, "say hi", {"a.example"}, g.URL()), "print('hi')");
  auto bodies = g.GenerateBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(g.GenerateModels()[0], "gemini-3-flash-preview");
  EXPECT_FALSE(bodies[0].contains("generationConfig"));
  // The body holds the same text that pythonCodePrompt builds, so the host list given to
  // GenPythonCode reaches the model.
  EXPECT_EQ(bodies[0]["contents"][0]["parts"][0]["text"], md::pythonCodePrompt({"a.example"}, "say hi"));

  // The fence holds no line of code, so stripping leaves nothing and the call fails instead of
  // returning an empty program.
  g.Queue("", GeminiReply::Text("```python\n```"));
  EXPECT_EQ(ErrorOf([&] { md::GenPythonCode(Ctx(), kKey, "x", {}, g.URL()); }), "model returned no code");
}

TEST(media_Image, FirstNonThoughtImageAndItsExtension) {
  FakeGemini g;
  md::ImageGenOptions o;
  o.BaseURL = g.URL();
  // The first image is passed over because it is marked as a thought, so "W" from the second part
  // wins. Types other than the known spellings fall back to .png: image/gif does, and so does
  // IMAGE/JPEG, since the comparison heeds case.
  struct Case {
    GeminiReply reply;
    std::string data;
    std::string ext;
  } cases[] = {
      {GeminiReply::Parts({gm::InlinePart("thought-img", "image/png", true), gm::InlinePart("W", "image/webp")}),
       "W", ".webp"},
      {GeminiReply::Image("G", "image/gif"), "G", ".png"},
      {GeminiReply::Image("J", "image/jpeg"), "J", ".jpg"},
      {GeminiReply::Image("J2", "image/jpg"), "J2", ".jpg"},
      {GeminiReply::Image("U", "IMAGE/JPEG"), "U", ".png"},  // the type as written
  };
  for (auto& c : cases) {
    g.Queue("", c.reply);
    md::genResult r = md::GenImageBytes(Ctx(), kKey, "p", o);
    EXPECT_EQ(r.Data, c.data);
    EXPECT_EQ(r.Ext, c.ext) << c.data;
  }
  // Neither part qualifies: one is text, and the other is an image marked as a thought.
  g.Queue("", GeminiReply::Parts({gm::TextPart("sorry"), gm::InlinePart("t", "image/png", true)}));
  EXPECT_EQ(ErrorOf([&] { md::GenImageBytes(Ctx(), kKey, "p", o); }),
            "no image data found in response from gemini-3.1-flash-image");
}

TEST(media_Image, ConfigurationOnlyForWhatIsSet) {
  FakeGemini g;
  g.Default("", GeminiReply::Image("P", "image/png"));
  md::ImageGenOptions none;
  none.BaseURL = g.URL();
  md::GenImageBytes(Ctx(), kKey, "p", none);

  // Copying the first options keeps the base URL; without it the call would not go to the fake.
  md::ImageGenOptions sized = none;
  sized.AspectRatio = "16:9";
  sized.Images = {{"A", "image/png"}, {"B", "image/jpeg"}};
  sized.Search = true;
  md::GenImageBytes(Ctx(), kKey, "p", sized);

  md::ImageGenOptions imageSearch = none;
  imageSearch.ImageSize = "2K";
  imageSearch.ImageSearch = true;
  imageSearch.Model = "gemini-3-pro-image";
  md::GenImageBytes(Ctx(), kKey, "p", imageSearch);

  auto b = g.GenerateBodies();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_FALSE(b[0].contains("generationConfig"));
  EXPECT_FALSE(b[0].contains("tools"));
  // The whole object is compared, so an unset image size must be absent and not sent as an empty
  // string.
  EXPECT_EQ(J(b[1]["generationConfig"]["imageConfig"]), J(Value::parse(R"({"aspectRatio":"16:9"})")));
  EXPECT_EQ(J(b[1]["tools"]), J(Value::parse(R"([{"googleSearch":{}}])")));
  const Value& parts = b[1]["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 3u);
  // Index 0 is the prompt, so the reference images start at 1. The single byte "A" encodes to
  // "QQ==".
  EXPECT_EQ(parts[1]["inlineData"]["data"], "QQ==");
  EXPECT_EQ(parts[2]["inlineData"]["mimeType"], "image/jpeg");
  EXPECT_EQ(J(b[2]["generationConfig"]["imageConfig"]), J(Value::parse(R"({"imageSize":"2K"})")));
  // Image search brings web search along with it, although the Search option is unset here.
  EXPECT_EQ(J(b[2]["tools"]), J(Value::parse(R"([{"googleSearch":{"searchTypes":{"imageSearch":{},"webSearch":{}}}}])")));
  EXPECT_EQ(g.GenerateModels(), (std::vector<std::string>{"gemini-3.1-flash-image", "gemini-3.1-flash-image",
                                                           "gemini-3-pro-image"}));
}

TEST(media_Music, FirstAudioOfAKnownKind) {
  FakeGemini g;
  // The first part with bytes of a known type wins. Ogg is skipped in favour of the MPEG part,
  // whose "; rate=44100" does not hinder the match, and an empty mp3 part is skipped in favour of
  // the WAV. Case is ignored here, unlike for images.
  struct Case {
    GeminiReply reply;
    std::string data;
    std::string ext;
  } cases[] = {
      {GeminiReply::Parts({gm::InlinePart("O", "audio/ogg"), gm::InlinePart("M", "audio/mpeg; rate=44100")}), "M",
       ".mp3"},
      {GeminiReply::Parts({gm::InlinePart("", "audio/mp3"), gm::InlinePart("W", "Audio/X-WAV")}), "W", ".wav"},
      {GeminiReply::Music("3", "audio/mp3"), "3", ".mp3"},
      {GeminiReply::Music("V", "audio/wav"), "V", ".wav"},
  };
  for (auto& c : cases) {
    g.Queue("", c.reply);
    md::genResult r = md::GenMusicBytes(Ctx(), kKey, "p", "", g.URL());
    EXPECT_EQ(r.Data, c.data);
    EXPECT_EQ(r.Ext, c.ext);
  }
  // The empty model argument selects this default.
  EXPECT_EQ(g.GenerateModels().back(), "lyria-3-clip-preview");
  EXPECT_FALSE(g.GenerateBodies().back().contains("generationConfig"));

  g.Queue("", GeminiReply::Parts({gm::InlinePart("F", "audio/flac")}));
  EXPECT_EQ(ErrorOf([&] { md::GenMusicBytes(Ctx(), kKey, "p", "", g.URL()); }), "no music data found in response");
  g.Queue("", GeminiReply::NoContent("RECITATION"));
  // The error names the model that was asked for, not the default.
  EXPECT_EQ(ErrorOf([&] { md::GenMusicBytes(Ctx(), kKey, "p", "lyria-x", g.URL()); }),
            "lyria-x returned no content (finish reason: RECITATION)");

  g.Queue("", GeminiReply::Music("I", "audio/mpeg"));
  md::genMusicWithImages(Ctx(), kKey, "p", "", g.URL(), {{"IMG", "image/png"}});
  // The image follows the prompt in the same content, hence index 1.
  EXPECT_EQ(g.GenerateBodies().back()["contents"][0]["parts"][1]["inlineData"]["mimeType"], "image/png");
}

}  // namespace
