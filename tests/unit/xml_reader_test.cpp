// The streaming XML pull reader: events, positions, errors, buffering.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "xml/pull_reader.h"

namespace wlgen::xml {
namespace {

// Serves a string at most `chunk` bytes per read and remembers how far it
// has been read.
class StringSource final : public ByteSource {
 public:
  // The default chunk never limits a read that asks for one buffer or less; smaller values force
  // the reader to refill in the middle of a construct.
  explicit StringSource(std::string data, std::size_t chunk = PullReader::kBufferSize)
      : data_(std::move(data)), chunk_(chunk) {}
  std::size_t read(char* dst, std::size_t size) override {
    // Counts calls, including those that return 0 at the end, so a test can tell whether the
    // reader came back after it was done.
    ++reads_;
    // The smallest of the room offered, the chunk and what is left. Once all data is served this
    // is 0, which together with failed() being false means the end of the input.
    const std::size_t n = std::min({size, chunk_, data_.size() - served_});
    data_.copy(dst, n, served_);
    served_ += n;
    return n;
  }
  bool failed() const override { return false; }
  std::size_t served() const { return served_; }
  std::size_t reads() const { return reads_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t served_ = 0;
  std::size_t reads_ = 0;
};

// Serves its data and then fails.
class FailingSource final : public ByteSource {
 public:
  explicit FailingSource(std::string data) : data_(std::move(data)) {}
  std::size_t read(char* dst, std::size_t size) override {
    const std::size_t n = std::min(size, data_.size());
    data_.copy(dst, n);
    data_.erase(0, n);
    // The data goes out first and the failure shows only on the read that finds nothing left.
    // Until then failed() is false, so the reader sees good bytes followed by a return of 0 that
    // is not an ordinary end.
    failed_ = n == 0;
    return n;
  }
  bool failed() const override { return failed_; }

 private:
  std::string data_;
  bool failed_ = false;
};

// A compact rendering of one event for comparisons, attributes included.
std::string show(const Event& e, const PullReader& reader) {
  const std::string name(e.name);
  const std::string content(e.content);
  switch (e.kind) {
    case EventKind::StartTag: {
      std::string out = "<" + name;
      // Attributes are held by the reader and not by the event, so an event has to be rendered
      // before next() is called again.
      for (const Attribute& a : reader.attributes()) {
        if (a.ok()) {
          out += " " + std::string(a.key) + "=[" + std::string(a.value) + "]";
        } else {
          // The number is the enumerator's value, so reordering the enum changes expected strings:
          // 1 stands for a malformed attribute, 2 for a missing value, 3 for an unquoted value and
          // 4 for a repeated name.
          out += " !" + std::to_string(static_cast<int>(a.error)) + ":" + std::string(a.key);
        }
      }
      return out + ">";
    }
    case EventKind::EndTag:
      return "</" + name + ">";
    case EventKind::Text:
      return "text[" + content + "]";
    case EventKind::CData:
      return "cdata[" + content + "]";
    case EventKind::Comment:
      return "comment[" + content + "]";
    case EventKind::Declaration:
      return "decl[" + content + "]";
    case EventKind::ProcessingInstruction:
      return "pi[" + name + "|" + content + "]";
    case EventKind::Doctype:
      return "doctype[" + content + "]";
    case EventKind::Reference:
      return "ref[" + name + "]";
    case EventKind::EndOfInput:
      return "eof";
    case EventKind::Error:
      // The `!` marks a terminal error. Without it, an error that ends the stream and one that the
      // reader recovers from would look alike in the expected lists.
      return "error[" + std::string(e.message) + "]" + (e.terminal ? "!" : "");
  }
  // Reached only for a value outside the enumerators above. With no default label in the switch,
  // compilers can warn when a new kind is not handled.
  return "?";
}

// Every event up to the first terminal one. Fails the test when the reader
// returns more events than the input could possibly hold: every non-terminal
// event but the end half of an empty element consumes at least one byte.
std::vector<std::string> events(ByteSource& source, std::size_t size, bool with_positions) {
  PullReader reader(source);
  std::vector<std::string> out;
  // Two events per byte is a generous bound, with room left for the terminal event. `<b/>` has 4
  // bytes and gives a start, an end and the end of input: 3 events against a limit of 10. Empty
  // input still gets a limit of 2.
  const std::size_t limit = 2 * size + 2;
  for (std::size_t i = 0; i <= limit; ++i) {
    const Event& e = reader.next();
    out.push_back(show(e, reader) + (with_positions ? "@" + describe(e.position) : ""));
    if (e.terminal) return out;
  }
  ADD_FAILURE() << "no terminal event after " << limit << " events";
  return out;
}

// Wraps the string in a source and passes on its length, from which the event limit is derived.
// Positions are off by default so that the expected lists stay short.
std::vector<std::string> events(const std::string& input, std::size_t chunk = 8192,
                                bool with_positions = false) {
  StringSource source(input, chunk);
  return events(source, input.size(), with_positions);
}

using Events = std::vector<std::string>;

// `what` only labels a failure; the whole list has to match, terminal event included, so an extra
// event fails as surely as a missing one.
struct Case {
  const char* what;
  std::string input;
  Events expected;
};

TEST(PullReader, Vocabulary) {
  // Comments and CDATA sections end at the first closing mark. In `<!-- a - b --->` the first
  // `-->` starts at the second of the three dashes, so one dash stays in the content. References
  // are reported by name and not resolved, and white space beside them is lost with the trimming
  // of each text piece. A bad attribute does not spoil its tag: the start tag still arrives, with
  // the good attributes around it.
  const std::vector<Case> cases = {
      {"element with attributes and text",
       R"(<a x="1" y='two'>hi</a>)",
       {"<a x=[1] y=[two]>", "text[hi]", "</a>", "eof"}},
      {"empty elements expand to start and end",
       "<a><b/><c k=\"/\"/><d /></a>",
       {"<a>", "<b>", "</b>", "<c k=[/]>", "</c>", "<d>", "</d>", "</a>", "eof"}},
      {"a slash inside quotes does not make an empty element",
       R"(<a k="/"></a>)",
       {"<a k=[/]>", "</a>", "eof"}},
      {"text trimmed at both ends, inner white space and CR LF kept",
       "<a> \t\r\n hello \r\n  world \t\r\n</a>",
       {"<a>", "text[hello \r\n  world]", "</a>", "eof"}},
      {"white-space-only text gives no event",
       "<a>\n   \t\r\n<b/>  \n</a>",
       {"<a>", "<b>", "</b>", "</a>", "eof"}},
      {"references split the text, each piece trimmed",
       "<a>x &amp; y&#60;z &#x3C;</a>",
       {"<a>", "text[x]", "ref[amp]", "text[y]", "ref[#60]", "text[z]", "ref[#x3C]", "</a>",
        "eof"}},
      {"CDATA raw and untrimmed",
       "<a><![CDATA[ <b>&amp;]] ]]></a>",
       {"<a>", "cdata[ <b>&amp;]] ]", "</a>", "eof"}},
      {"comments, including empty and dash-filled ones",
       "<!-- one --><!----><!-- a - b --->",
       {"comment[ one ]", "comment[]", "comment[ a - b -]", "eof"}},
      {"declaration, processing instruction, doctype with internal subset",
       "<?xml version=\"1.0\"?><?style a ?><!DOCTYPE p [ <!ENTITY x \"y>\"> ]><p/>",
       {"decl[ version=\"1.0\"]", "pi[style| a ]", "doctype[ p [ <!ENTITY x \"y>\"> ]]", "<p>",
        "</p>", "eof"}},
      {"a capitalised XML target is an ordinary processing instruction",
       "<?XML x?>",
       {"pi[XML| x]", "eof"}},
      {"trailing white space in an end tag name", "<a></a \r\n\t>", {"<a>", "</a>", "eof"}},
      {"leading byte-order mark skipped, a later one is text",
       "\xEF\xBB\xBF<a>\xEF\xBB\xBF</a>",
       {"<a>", "text[\xEF\xBB\xBF]", "</a>", "eof"}},
      {"attribute values raw: references, '>', new lines and the other quote",
       "<a v=\"&amp;&#60;\" w='>\"' x=\"l1\nl2\" y = \"sp\"></a>",
       {"<a v=[&amp;&#60;] w=[>\"] x=[l1\nl2] y=[sp]>", "</a>", "eof"}},
      {"names with digits, dots, dashes, colons and non-ASCII bytes",
       "<w:a-b.c_1 allow-null=\"t\"><\xC3\xA9/></w:a-b.c_1>",
       {"<w:a-b.c_1 allow-null=[t]>", "<\xC3\xA9>", "</\xC3\xA9>", "</w:a-b.c_1>", "eof"}},
      {"attribute errors: no value, unquoted, repeated, no name",
       "<a b c=\"1\" d=2 e=\"3\" e='4' 'x y' f=\"5\">",
       {"<a !2:b c=[1] !3:d e=[3] !4:e !1:'x y' f=[5]>", "eof"}},
      {"a repeated name among many attributes",
       "<a k0=\"\" k1=\"\" k2=\"\" k3=\"\" k4=\"\" k5=\"\" k6=\"\" k7=\"\" k8=\"\" k3=\"x\"/>",
       {"<a k0=[] k1=[] k2=[] k3=[] k4=[] k5=[] k6=[] k7=[] k8=[] !4:k3>", "</a>", "eof"}},
      {"text before and after the root is reported like any text",
       "lead<a/>trail",
       {"text[lead]", "<a>", "</a>", "text[trail]", "eof"}},
      {"empty input", "", {"eof"}},
  };
  for (const Case& c : cases) EXPECT_EQ(events(c.input), c.expected) << c.what;
}

TEST(PullReader, ErrorsAdvanceOrStop) {
  // How much an error consumes decides what comes next. A lone `<` or `&` is skipped by itself, so
  // `< b>1` goes on as the text `b>1`, and `<!foo>` loses only `<!`. A malformed or mismatched end
  // tag is skipped whole and leaves the open elements alone, so `</b>` still matches after the
  // stray `</a>`. Input that ends inside a construct is terminal. Elements left open at the end
  // are no error to the reader.
  const std::vector<Case> cases = {
      {"mismatched end tag, nothing popped",
       "<a><b></a></b></a>",
       {"<a>", "<b>", "error[mismatched end tag </a> (expected </b>)]", "</b>", "</a>", "eof"}},
      {"end tag with nothing open",
       "</a><a/>",
       {"error[end tag </a> with no open element]", "<a>", "</a>", "eof"}},
      {"malformed end tags",
       "<a></ a></a b></a>",
       {"<a>", "error[malformed end tag </ a>]", "error[malformed end tag </a b>]", "</a>", "eof"}},
      {"'<' not followed by a name",
       "<a>< b>1<2</a>",
       {"<a>", "error['<' not followed by a tag name]", "text[b>1]",
        "error['<' not followed by a tag name]", "text[2]", "</a>", "eof"}},
      {"unknown markup after '<!'",
       "<!foo><!-x-->",
       {"error['<!' not followed by '--', '[CDATA[' or 'DOCTYPE']", "text[foo>]",
        "error['<!' not followed by '--', '[CDATA[' or 'DOCTYPE']", "text[x-->]", "eof"}},
      {"processing instruction without a target",
       "<? x?><a/>",
       {"error[processing instruction without a target]", "<a>", "</a>", "eof"}},
      {"malformed references",
       "<a>&; & x&amp &#;</a>",
       {"<a>", "error[malformed reference & (expected &name; or &#number;)]", "text[;]",
        "error[malformed reference & (expected &name; or &#number;)]", "text[x]",
        "error[malformed reference &amp (expected &name; or &#number;)]",
        "error[malformed reference &# (expected &name; or &#number;)]", "text[;]", "</a>", "eof"}},
      {"input ends after '<'", "<a><", {"<a>", "error[the input ends after '<']!"}},
      {"input ends inside a start tag",
       "<a><b x=\">\"",
       {"<a>", "error[the input ends inside the tag <b]!"}},
      {"an unclosed quote runs to the end",
       "<a x='>",
       {"error[the input ends inside the tag <a]!"}},
      {"input ends inside an end tag",
       "<a></a",
       {"<a>", "error[the input ends inside the end tag </a]!"}},
      {"input ends inside a comment", "<!-- x ->", {"error[the input ends inside a comment]!"}},
      {"input ends inside CDATA",
       "<a><![CDATA[x]]",
       {"<a>", "error[the input ends inside a CDATA section]!"}},
      {"input ends inside a processing instruction",
       "<?xml version='1.0'?",
       {"error[the input ends inside a processing instruction]!"}},
      {"input ends inside a doctype",
       "<!DOCTYPE a [ <!ENTITY b '>'> >",
       {"error[the input ends inside a doctype]!"}},
      {"open elements at the end of the input", "<a><b>", {"<a>", "<b>", "eof"}},
  };
  for (const Case& c : cases) EXPECT_EQ(events(c.input), c.expected) << c.what;
}

TEST(PullReader, TerminalEventsRepeat) {
  // One input for each way to stop: the plain end of input with an element open, an unclosed
  // comment and an unclosed quote.
  for (const std::string input : {"<a>", "<!-- open", "<a x='"}) {
    StringSource source(input);
    PullReader reader(source);
    // A pointer, because a reference could not be moved on to the following event in the loop.
    const Event* e = &reader.next();
    while (!e->terminal) e = &reader.next();
    // Kept as a string, so that the comparison does not depend on what later calls do to the event
    // behind the pointer.
    const std::string first = describe(*e);
    const std::size_t reads = source.reads();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(describe(reader.next()), first) << input;
    }
    EXPECT_EQ(source.reads(), reads) << "no further reads after a terminal event";
  }
}

// The text comes out before the error although its end was never seen, so nothing already read is
// lost. `<a>text` fills columns 1 to 7, which puts the failure at 1:8, just after the last byte.
TEST(PullReader, ReadFailureIsTerminal) {
  FailingSource source("<a>text");
  PullReader reader(source);
  EXPECT_EQ(reader.next().kind, EventKind::StartTag);
  EXPECT_EQ(reader.next().kind, EventKind::Text);
  const Event& e = reader.next();
  EXPECT_EQ(e.kind, EventKind::Error);
  EXPECT_EQ(e.error, ErrorKind::ReadFailure);
  EXPECT_TRUE(e.terminal);
  EXPECT_EQ(describe(e), "error: the input could not be read at 1:8");
}

TEST(PullReader, PositionsOfEventsAndAttributes) {
  // Columns count characters: "é" and "€" are one column each.
  const std::string input =
      "<?xml version=\"1.0\"?>\n"
      "<a>\n"
      "  \xC3\xA9 <b\n"
      "     k=\"\xE2\x82\xAC\"  m='x'/>\r\n"
      "\t&amp;<!-- c\n"
      " -->text</a>";
  // A tab and a carriage return take one column each, and only a line feed starts a new line. The
  // `</b>` made from `<b .../>` carries the position of its start tag, 3:5, and trimmed text is
  // placed at its first kept character.
  EXPECT_EQ(events(input, 8192, true),
            (Events{"decl[ version=\"1.0\"]@1:1", "<a>@2:1", "text[\xC3\xA9]@3:3",
                    "<b k=[\xE2\x82\xAC] m=[x]>@3:5", "</b>@3:5", "ref[amp]@5:2",
                    "comment[ c\n ]@5:7", "text[text]@6:5", "</a>@6:9", "eof@6:13"}));

  StringSource source(input);
  PullReader reader(source);
  // Steps past the declaration to `<a>`. The depth already counts the element whose start tag was
  // just returned, so it is 1 there; the second loop then stops at `<b>`.
  while (reader.next().kind != EventKind::StartTag || reader.depth() != 1) {
  }
  while (reader.next().kind != EventKind::StartTag) {
  }
  ASSERT_EQ(reader.attributes().size(), 2u);
  EXPECT_EQ(describe(reader.attributes()[0]), "attribute k=\"\xE2\x82\xAC\" at 4:6");
  EXPECT_EQ(describe(reader.attributes()[1]), "attribute m=\"x\" at 4:13");
}

// Lines and columns are counted several bytes at a time; check them against
// a byte-by-byte count for line feeds and multi-byte characters at every
// offset within a run, before an element and between attributes.
TEST(PullReader, PositionsMatchAByteByByteCount) {
  // Gives the position just after the bytes, the place where the next construct starts. UTF-8
  // continuation bytes have the form 10xxxxxx and add no column: for `\xC3\xA9`, C3 counts and A9
  // does not.
  auto position_after = [](const std::string& bytes) {
    Position p;
    for (const char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '\n') {
        ++p.line;
        p.column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++p.column;
      }
    }
    return p;
  };
  // One piece for each UTF-8 length from 1 to 4 bytes, plus a line feed and a space, so that
  // characters and line breaks land at shifting offsets.
  const std::vector<std::string> pieces = {
      "a", "\n", "\xC3\xA9", "\xE2\x82\xAC", " ", "\xF0\x9F\x98\x80"};
  // The seed is fixed and the generator's sequence is set by the C++ standard, so the raw numbers
  // repeat on each run and the round printed on failure can be found again.
  std::mt19937 rng(2024);
  for (int round = 0; round < 200; ++round) {
    std::string filler;
    const std::size_t count = rng() % 40;
    for (std::size_t i = 0; i < count; ++i) filler += pieces[rng() % pieces.size()];
    // Text, then an element whose second attribute follows a value that
    // holds the same filler.
    const std::string text = "<r>x" + filler;
    // Each one holds white space, so `b` is a separate attribute, and two of them also move it to
    // a new line.
    const std::string separators[] = {" ", "\n", "\r\n\t "};
    // Ends right before `b`, so counting over the text and this string gives the attribute's own
    // position.
    const std::string before_b = "<e a=\"" + filler + "\"" + separators[rng() % 3];
    const std::string tag = before_b + "b='1'/>";
    // Three bytes per read can split a multi-byte character between two reads; the full buffer
    // lets the count run over long stretches.
    for (const std::size_t chunk : {std::size_t{3}, PullReader::kBufferSize}) {
      StringSource source(text + tag + "</r>", chunk);
      PullReader reader(source);
      reader.next();
      // The `x` in the text keeps it from being white space alone, so a text event comes between
      // `<r>` and `<e>` and has to be stepped over.
      if (reader.next().kind == EventKind::Text) reader.next();
      ASSERT_EQ(reader.attributes().size(), 2u) << round;
      const Position element = position_after(text);
      const Position b = position_after(text + before_b);
      EXPECT_EQ(describe(reader.attributes()[1].position), describe(b)) << round << "/" << chunk;
      const Event& end = reader.next();
      // This is the end half of the empty element, so it has to repeat the position of `<e`, not
      // that of `/>`.
      EXPECT_EQ(describe(end.position), describe(element)) << round << "/" << chunk;
      EXPECT_EQ(describe(reader.next().position), describe(position_after(text + tag)))
          << round << "/" << chunk;
    }
  }
}

// Text is cut after 40 characters and closed with an ellipsis, and line breaks and tabs are shown
// as escapes, so a description stays on one line. Bytes that are not valid UTF-8 are replaced one
// by one: `\xFF\xFE` gives two replacement characters.
TEST(PullReader, DescribeNamesKindAndPosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<interface>", "start tag <interface> at 1:1"},
      {"\n\n  text that goes on for a long while and is cut short here",
       "text \"text that goes on for a long while and i\xE2\x80\xA6\" at 3:3"},
      {"a\r\n\tb", "text \"a\\r\\n\\tb\" at 1:1"},
      {"<![CDATA[x]]>", "CDATA section at 1:1"},
      {" <!-- x -->", "comment at 1:2"},
      {"<?xml version='1.0'?>", "XML declaration at 1:1"},
      {"<?target x?>", "processing instruction <?target?> at 1:1"},
      {"<!DOCTYPE protocol>", "doctype at 1:1"},
      {"&lt;", "reference &lt; at 1:1"},
      {"\n\n", "end of input at 3:1"},
      {"</protocol>", "error: end tag </protocol> with no open element at 1:1"},
      {"<\xFF\xFE x", "error: the input ends inside the tag <\xEF\xBF\xBD\xEF\xBF\xBD at 1:1"},
  };
  for (const auto& [input, expected] : cases) {
    StringSource source(input);
    PullReader reader(source);
    EXPECT_EQ(describe(reader.next()), expected) << input;
  }

  StringSource source("<a>\n  <b></a>");
  PullReader reader(source);
  reader.next();
  reader.next();
  EXPECT_EQ(describe(reader.next()), "error: mismatched end tag </a> (expected </b>) at 2:6");
}

// Each fault costs only its own attribute, and reading resumes at the next white space. The first
// `f` stays valid; the repeat at column 20 is the one reported.
TEST(PullReader, AttributeErrorRendering) {
  StringSource source("<a b c=d 'e' f='1' f='2'>");
  PullReader reader(source);
  reader.next();
  std::vector<std::string> rendered;
  for (const Attribute& a : reader.attributes()) rendered.push_back(describe(a));
  EXPECT_EQ(rendered, (std::vector<std::string>{
                          "error: attribute b without a value at 1:4",
                          "error: unquoted value of attribute c at 1:6",
                          "error: malformed attribute 'e' at 1:10",
                          "attribute f=\"1\" at 1:14",
                          "error: repeated attribute f at 1:20",
                      }));
}

// One document exercising every construct; each is split at every possible
// point when the source delivers a few bytes per read.
const std::string kEverything =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE p [ <!ENTITY e \"]>\"> ]>\n"
    "<!-- lead -- comment -->\n"
    "<protocol name=\"p\" x='a&amp;b'>\n"
    "  <copyright>\r\n  Caf\xC3\xA9 &lt;&#169;&#xA9; <![CDATA[<raw>]]> tail\n  </copyright>\n"
    "  <interface name=\"i\" version=\"3\">\n"
    "    <request name=\"r\" since=\"2\"><arg name=\"a\" type=\"uint\" summary=\" s  t \"/>"
    "</request>\n"
    "    <?pi data?>< bad &oops </unopened\t>\n"
    "  </interface  >\n"
    "</protocol>";

TEST(PullReader, SameEventsForEveryChunking) {
  // Every read size up to 64 puts a refill at every offset of the short
  // constructs, where the bytes of an event move out of the buffer.
  const Events whole = events(kEverything, PullReader::kBufferSize, true);
  // Guards the comparison below: a reader that gave up early for every chunk size would produce
  // equal but nearly empty lists.
  ASSERT_GT(whole.size(), 20u);
  for (std::size_t chunk = 1; chunk <= 64; ++chunk) {
    EXPECT_EQ(events(kEverything, chunk, true), whole) << "chunk " << chunk;
  }
}

TEST(PullReader, SameEventsAcrossTheBufferBoundary) {
  // Shift the document so that each of its constructs straddles the end of
  // the first 8192-byte buffer in turn.
  const std::string body = kEverything.substr(3);
  // The byte-order mark is cut off above because behind the padding it would be read as text.
  // Positions are left out as well, since the padding shifts the columns of the first line.
  const Events expected = events(body);
  // The first pad ends the document 2 bytes before the buffer does, and the last starts it 2 bytes
  // after, so the boundary passes through each offset in between. The subtraction is unsigned: the
  // document plus 2 has to fit in one buffer, or the start wraps to a huge value and the loop does
  // not run.
  for (std::size_t pad = PullReader::kBufferSize - body.size() - 2;
       pad <= PullReader::kBufferSize + 2; ++pad) {
    EXPECT_EQ(events(std::string(pad, ' ') + body), expected) << "pad " << pad;
  }
}

TEST(PullReader, ReadsNothingBeyondTheEventItReturns) {
  // With one byte per read the reader must have asked for exactly the bytes
  // up to the end of the root's end tag.
  const std::string document = "<a x=\"1\">\n<b/>text &amp; <!-- c --></a>";
  StringSource source(document + "</garbage>&<<<<", 1);
  PullReader reader(source);
  for (;;) {
    const Event& e = reader.next();
    // Ends the test if the reader stops early, which would otherwise leave this loop running on
    // repeated terminal events.
    ASSERT_FALSE(e.terminal);
    // The depth has already dropped when the end tag is returned. After `</b>` it is still 1, so
    // only the root's end tag gives 0.
    if (e.kind == EventKind::EndTag && reader.depth() == 0 && e.name == "a") break;
  }
  EXPECT_EQ(source.served(), document.size());
}

TEST(PullReader, ReadsInBufferSizedChunks) {
  // A 100 kB comment: each read asks for one full buffer, and the reader
  // has asked for no more buffers than the comment needs.
  const std::string document = "<a><!--" + std::string(100000, 'c') + "--></a>";
  // The tail lets the last buffer be filled completely. The document has 100014 bytes, which takes
  // 13 buffers of 8192 or 106496 bytes; without the tail, the served count would stop at 100014.
  StringSource source(document + std::string(50000, '<'));
  PullReader reader(source);
  EXPECT_EQ(reader.next().kind, EventKind::StartTag);
  // The content is one piece although it spans many buffers.
  EXPECT_EQ(reader.next().content.size(), 100000u);
  EXPECT_EQ(reader.next().kind, EventKind::EndTag);
  // Division rounded up, so a partly used last buffer counts as a whole one.
  const std::size_t buffers =
      (document.size() + PullReader::kBufferSize - 1) / PullReader::kBufferSize;
  EXPECT_EQ(source.reads(), buffers);
  EXPECT_EQ(source.served(), buffers * PullReader::kBufferSize);
}

TEST(PullReader, GarbageNeverStalls) {
  // Random markup-heavy bytes: every call either consumes input or ends;
  // events() fails the test if the count exceeds what the input can hold.
  const std::string alphabet = "<>/!?&;#x=\"' -[]aZ:\n\xC3\xA9";
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    std::string input;
    // From 0 to 199 bytes, so empty input is covered too.
    const std::size_t size = rng() % 200;
    // Picks single bytes, so the two halves of the last character are usually separated and the
    // reader meets invalid UTF-8.
    for (std::size_t i = 0; i < size; ++i) input += alphabet[rng() % alphabet.size()];
    for (const std::size_t chunk : {1, 8192}) {
      StringSource source(input, chunk);
      const Events got = events(source, input.size(), false);
      ASSERT_FALSE(got.empty());
    }
  }
}

// Takes the name as a reference event reports it, with the `#` but without `&` and `;`. The whole
// rest has to be digits, so `#6a` is refused and not read as 6; leading zeros are fine and the hex
// mark is a small `x` only. Numbers that are too large, surrogates and code points XML does not
// allow give nothing, and so do names such as `amp`, which the caller has to resolve by other
// means.
TEST(ResolveCharRef, DecimalHexAndInvalid) {
  const std::vector<std::pair<std::string, std::optional<char32_t>>> cases = {
      {"#65", U'A'},
      {"#x41", U'A'},
      {"#x3c", U'<'},
      {"#x3C", U'<'},
      {"#0065", U'A'},
      {"#169", U'\u00A9'},
      {"#x10FFFF", U'\U0010FFFF'},
      {"#9", U'\t'},
      {"#x110000", std::nullopt},
      {"#99999999999", std::nullopt},
      {"#xD800", std::nullopt},
      {"#0", std::nullopt},
      {"#1", std::nullopt},
      {"#xFFFE", std::nullopt},
      {"#X41", std::nullopt},
      {"#", std::nullopt},
      {"#x", std::nullopt},
      {"#6a", std::nullopt},
      {"amp", std::nullopt},
      {"lt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(resolve_char_ref(name), expected) << name;
}

}  // namespace
}  // namespace wlgen::xml
