#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/net/net_util.h"

namespace {

struct Base64Case {
  std::string input;
  const char* expected;
};

TEST(Base64Encode, MatchesTheReferenceTable) {
  const Base64Case cases[] = {
      // RFC 4648 section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The last two letters of the alphabet, a NUL in the input, and all bits set.
      {std::string("\xfb\xff", 2), "+/8="},
      {std::string("\0", 1), "AA=="},
      {std::string("\xff\xff\xff", 3), "////"},
      {"DESCRIBE rtsp", "REVTQ1JJQkUgcnRzcA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::vector<char> out(base64_encoded_size(c.input.size()) + 4, '#');
    const int32_t n = base64_encode(c.input.data(), c.input.size(), out.data(), out.size());
    EXPECT_EQ(n, int32_t(strlen(c.expected)));
    EXPECT_STREQ(out.data(), c.expected);
    EXPECT_EQ(size_t(n) + 1, base64_encoded_size(c.input.size()));
  }
}

TEST(Base64Encode, DestinationOneByteShortIsRefusedWithoutWritingPastIt) {
  const char input[] = "foob";  // needs 8 characters and the NUL
  char out[12];
  memset(out, '#', sizeof out);
  EXPECT_EQ(base64_encode(input, 4, out, 8), -1);
  EXPECT_EQ(out[0], '\0');
  for (size_t i = 1; i < sizeof out; ++i) EXPECT_EQ(out[i], '#') << i;
  EXPECT_EQ(base64_encode(input, 4, out, 9), 8);
  EXPECT_STREQ(out, "Zm9vYg==");
  EXPECT_EQ(base64_encode(input, 4, out, 0), -1);
}

struct CountCase {
  const char* text;
  int32_t lines;
};

TEST(CountLines, CountsLinesWithAndWithoutAFinalBreak) {
  const CountCase cases[] = {
      {"", 0},          {"a", 1},         {"\n", 1},         {"\n\n", 2},
      {"a\nb\nc", 3},   {"a\nb\nc\n", 3}, {"a\n\nc", 3},     {"a\r\nb\r\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LineCursor cursor;
    cursor.text = c.text;
    cursor.position = 7;
    cursor.length = 99;
    EXPECT_EQ(count_lines(&cursor), c.lines);
    EXPECT_EQ(cursor.position, 0);
    EXPECT_EQ(cursor.length, int32_t(strlen(c.text)));
  }
}

TEST(CountLines, NullTextLeavesTheCursorUntouched) {
  LineCursor cursor;
  cursor.position = 5;
  cursor.length = 9;
  EXPECT_EQ(count_lines(&cursor), 0);
  EXPECT_EQ(cursor.position, 5);
  EXPECT_EQ(cursor.length, 9);
}

struct NextLineCase {
  const char* text;
  size_t destination_size;
  std::vector<std::string> lines;
};

TEST(NextLine, YieldsEachLineThenZero) {
  const NextLineCase cases[] = {
      {"first\nsecond", 64, {"first\n", "second"}},
      {"a\nb\n", 64, {"a\n", "b\n"}},
      {"\n\nx", 64, {"\n", "\n", "x"}},
      {"", 64, {}},
      // A line longer than the destination keeps its head; the next call takes the next line.
      {"abcdefgh\nxy\n", 4, {"abc", "xy\n"}},
      {"abcdefgh", 4, {"abc"}},
      {"@1@2@1\n", 1, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LineCursor cursor(c.text);
    std::vector<char> out(c.destination_size + 8, '#');
    std::vector<std::string> got;
    while (next_line(out.data(), c.destination_size, &cursor) == 1) {
      got.emplace_back(out.data());
      for (size_t i = c.destination_size; i < out.size(); ++i) ASSERT_EQ(out[i], '#');
      ASSERT_LE(got.size(), 10u);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(next_line(out.data(), c.destination_size, &cursor), 0);
  }
}

TEST(NextLine, NullTextAndEmptyDestinationGiveZero) {
  LineCursor none;
  char out[8] = "keep";
  EXPECT_EQ(next_line(out, &none), 0);
  LineCursor cursor("line\n");
  EXPECT_EQ(next_line(out, 0, &cursor), 0);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(cursor.position, 0);
}

TEST(ElementValue, TakesTheTextBetweenTheNextBrackets) {
  char out[kElementValueSize];
  const char* text = "<Region3>1(10,20)(110,220)</Region3><Region4>0</Region4>";
  const char* after = element_value(text, out);
  ASSERT_NE(after, nullptr);
  EXPECT_STREQ(out, "1(10,20)(110,220)");
  EXPECT_EQ(after, strstr(text, "/Region3>"));
  // Continuing from there: the next '>' closes "</Region3>", so the value is empty.
  after = element_value(after, out);
  ASSERT_NE(after, nullptr);
  EXPECT_STREQ(out, "");
  after = element_value(after, out);
  EXPECT_STREQ(out, "0");
}

TEST(ElementValue, ValueOf40CharactersKeepsItsFirst31) {
  const std::string value = std::string(30, 'v') + "0123456789";
  const std::string text = "<Name>" + value + "</Name>";
  struct {
    char value[kElementValueSize];
    char guard[8];
  } out;
  memset(&out, '#', sizeof out);
  const char* after = element_value(text.c_str(), out.value);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(std::string(out.value), value.substr(0, 31));
  for (char g : out.guard) EXPECT_EQ(g, '#');
  EXPECT_STREQ(after, "/Name>");
}

TEST(ElementValue, MissingBracketGivesNullAndCopiesNothing) {
  const char* cases[] = {"no brackets at all", "only < an opening", "value> without a closing", ""};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    char out[kElementValueSize] = "untouched";
    EXPECT_EQ(element_value(text, out), nullptr);
    EXPECT_STREQ(out, "untouched");
  }
}

}  // namespace
