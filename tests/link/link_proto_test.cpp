#include <gtest/gtest.h>

#include <deque>

#include "program/link/proto.h"

using program::LinkReply;
using program::LinkRequest;

TEST(LinkProto, EncodesInKeyOrderAndLeavesEmptyFieldsOut) {
  struct Case {
    LinkReply r;
    const char* want;
  } cases[] = {
      {{true, false, 86}, R"({"ok":true,"up":false,"build":86})"},
      {{false, true, 86, "handshake"}, R"({"ok":false,"up":true,"build":86,"error":"handshake"})"},
      {{true, false, 86, "", true, "s3"}, R"({"ok":true,"up":false,"build":86,"keeps":true,"secret":"s3"})"},
      {{true, true, 86, "", false, "", true, true}, R"({"ok":true,"up":true,"build":86,"waiting":true,"notice":true})"},
      {{true, false, 86, "<a&b>"}, R"({"ok":true,"up":false,"build":86,"error":"\u003ca\u0026b\u003e"})"},
  };
  for (auto& c : cases) EXPECT_EQ(program::encodeReply(c.r), c.want);

  EXPECT_EQ(program::encodeRequest({"hello"}), R"({"op":"hello"})");
  EXPECT_EQ(program::encodeRequest({"secret-put", "", "k<>"}), R"({"op":"secret-put","secret":"k\u003c\u003e"})");
  // The profile travels as a JSON value, compacted, its tokens as written.
  EXPECT_EQ(program::encodeRequest({"up", "{ \"a\" : [1e3, -0.50] ,\n \"n\":\"x y&\\u00e9\" }"}),
            R"({"op":"up","profile":{"a":[1e3,-0.50],"n":"x y\u0026\u00e9"}})");
  // Line separators inside strings are escaped as well; other text stays UTF-8.
  EXPECT_EQ(program::encodeRequest({"Кв\u2028"}), "{\"op\":\"Кв\\u2028\"}");
}

TEST(LinkProto, ReadsAnyValidJson) {
  auto r = program::decodeRequest(
      " {\"secret\" : \"\\u0073\", \"x\":{\"op\":\"no\"}, \"pro\\u0066ile\": {\"k\" : [ 1, \"}\\\"]\" ]} ,"
      " \"op\":\"up\"} ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->op, "up");
  EXPECT_EQ(r->secret, "s");
  EXPECT_EQ(r->profile, R"({"k" : [ 1, "}\"]" ]})");

  auto n = program::decodeRequest(R"({"op":"state","profile":null,"secret":null})");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->profile, "");
  EXPECT_EQ(n->secret, "");

  auto rep = program::decodeReply(R"({"notice":true,"build":86,"unknown":[{}],"up":true,"ok":true,"error":"\u003c"})");
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(*rep, (LinkReply{true, true, 86, "<", false, "", false, true}));
  auto empty = program::decodeReply("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, LinkReply{});
}

TEST(LinkProto, RefusesWhatIsNotTheRecord) {
  for (const char* line : {"", "garbage", "{\"op\":\"hello\"", "[\"hello\"]", "\"hello\"", "{\"op\":5}",
                           "{\"op\":\"secret-put\",\"secret\":true}", "{\"op\":\"a\"} {}", "{\"op\":\"\xff\"}"}) {
    EXPECT_FALSE(program::decodeRequest(line).ok()) << line;
  }
  for (const char* line : {"{\"ok\":\"true\"}", "{\"ok\":1}", "{\"build\":86.5}", "{\"build\":\"86\"}",
                           "{\"build\":4294967296}", "{\"error\":7}", "{\"notice\":null,\"secret\":[]}", "nul"}) {
    EXPECT_FALSE(program::decodeReply(line).ok()) << line;
  }
}

namespace {

// Hands out the given chunks one read at a time, then the end of the stream.
class ChunkConn final : public os::LinkConn {
 public:
  explicit ChunkConn(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  void setDeadline(os::LinkClock::time_point) override {}
  base::Result<size_t> read(char* buf, size_t n) override {
    if (chunks_.empty()) return size_t{0};
    std::string& c = chunks_.front();
    size_t k = std::min(n, c.size());
    c.copy(buf, k);
    c.erase(0, k);
    if (c.empty()) chunks_.pop_front();
    return k;
  }
  base::Error write(std::string_view) override { return {}; }
  void close() override {}

 private:
  std::deque<std::string> chunks_;
};

}  // namespace

TEST(LinkProto, LineReaderJoinsChunksAndStopsAtTheEnd) {
  ChunkConn c({"ab", "c\nde", "f\n\ng", "h"});
  program::LineReader r(c, 3);
  EXPECT_EQ(*r.readLine(), "abc");
  EXPECT_EQ(*r.readLine(), "def");
  EXPECT_EQ(*r.readLine(), "");
  auto tail = r.readLine();  // a line cut off by the end of the stream is not a line
  ASSERT_FALSE(tail.ok());
  EXPECT_EQ(tail.err.message(), "eof");
}

TEST(LinkProto, LineLimitCountsTheLineFeed) {
  const size_t limit = program::maxLinkLine;
  {
    ChunkConn c({std::string(limit - 1, 'x') + "\n" + "next\n"});
    program::LineReader r(c, program::serviceReaderSize);
    auto line = r.readLine();
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line->size(), limit - 1);
    EXPECT_EQ(*r.readLine(), "next");
  }
  for (std::string tail : {"\n", "xx"}) {  // one byte over, with and without its line feed in sight
    ChunkConn c({std::string(limit, 'x') + tail});
    program::LineReader r(c, program::serviceReaderSize);
    auto line = r.readLine();
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.err.message(), "too long");
  }
}
