#include "automation/ftp_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace qrl::automation {
namespace {

struct Fed {
  FtpReplyReader::State state;
  std::size_t used;  // bytes taken before the reader decided
};

Fed feedAll(FtpReplyReader& reader, std::string_view bytes) {
  std::size_t used = 0;
  for (const char c : bytes) {
    ++used;
    if (reader.feed(c) != FtpReplyReader::State::kNeedMore) break;
  }
  return {reader.state(), used};
}

TEST(FtpReplyReader, AssemblesSingleAndMultiLineReplies) {
  struct Case {
    const char* name;
    std::string bytes;
    int code;
    std::string text;
    std::size_t used;  // where the reply ends: what follows belongs to the next one
  };
  const std::string twoReplies = "331 password please\r\n230 in\r\n";
  const Case cases[] = {
      {"one line", "220 ready\r\n", 220, "220 ready", 11},
      {"LF alone ends a line", "220 ready\n", 220, "220 ready", 10},
      {"the next reply is left alone", twoReplies, 331, "331 password please", 21},
      {"code alone", "200\r\n", 200, "200", 5},
      {"multi-line, inner lines with other codes and a false end",
       "230-Welcome\r\n 230 indented\r\n150 not ours\r\n230-still going\r\n230 done\r\n", 230,
       "230-Welcome  230 indented 150 not ours 230-still going 230 done", 69},
      {"multi-line ended by the bare code", "211-Features:\r\n EPSV\r\n211\r\n", 211,
       "211-Features:  EPSV 211", 27},
      {"not UTF-8, control bytes", "530 Kennwort f\xfcr \x1b[1mx\x7f\r\n", 530,
       "530 Kennwort f\xef\xbf\xbdr  [1mx ", 25},
      {"a fourth byte other than space or dash", "220x\r\n", 220, "220x", 6},
  };
  for (const Case& c : cases) {
    FtpReplyReader reader;
    const Fed fed = feedAll(reader, c.bytes);
    ASSERT_EQ(fed.state, FtpReplyReader::State::kDone) << c.name << ": " << reader.error();
    EXPECT_EQ(reader.reply().code, c.code) << c.name;
    EXPECT_EQ(reader.reply().text, c.text) << c.name;
    EXPECT_EQ(fed.used, c.used) << c.name;
  }
}

TEST(FtpReplyReader, RefusesMalformedAndOverlongReplies) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t maxReply;
    std::string error;
    std::size_t usedAtMost;
  };
  const Case cases[] = {
      {"no code", "hello\r\n", 16384, "malformed reply: hello", 7},
      {"code too short", "22\r\n", 16384, "malformed reply: 22", 4},
      {"empty first line", "\r\n220 ready\r\n", 16384, "malformed reply: ", 2},
      {"one endless line", std::string(10000, 'x'), 16384, "reply too long", FtpReplyReader::kMaxLine + 1},
      {"endless multi-line reply", "220-start\r\n" + std::string(20000, '\n'), 16384, "reply too long",
       16385},
      {"lines of the wrong code never end it",
       [] {
         std::string s = "220-start\r\n";
         while (s.size() < 40000)
           s += "221 not the end\r\n";
         return s;
       }(),
       16384, "reply too long", 16385},
      {"small bound", "220-a\r\n220-b\r\n220 c\r\n", 12, "reply too long", 13},
  };
  for (const Case& c : cases) {
    FtpReplyReader reader(c.maxReply);
    const Fed fed = feedAll(reader, c.bytes);
    EXPECT_EQ(fed.state, FtpReplyReader::State::kFailed) << c.name;
    EXPECT_EQ(reader.error(), c.error) << c.name;
    EXPECT_LE(fed.used, c.usedAtMost) << c.name;
    // Once decided, more bytes change nothing.
    EXPECT_EQ(reader.feed('\n'), FtpReplyReader::State::kFailed) << c.name;
  }
}

TEST(FtpReplyReader, UnfinishedReplyWantsMore) {
  for (const std::string bytes : {"", "220 ready", "220-first\r\n220-second\r\n", "220-a\r\n220"}) {
    FtpReplyReader reader;
    EXPECT_EQ(feedAll(reader, bytes).state, FtpReplyReader::State::kNeedMore) << bytes;
  }
}

TEST(PassivePorts, ExtendedPassiveReply) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"229 Entering Extended Passive Mode (|||6446|)", 6446},
      {"229 Entering Extended Passive Mode (!!!65535!)", 65535},
      {"229 ok (|||1|). Done (x)", 1},
      {"229 Entering Extended Passive Mode (|||0|)", std::nullopt},
      {"229 Entering Extended Passive Mode (|||65536|)", std::nullopt},
      {"229 Entering Extended Passive Mode (|||99999999999999999999|)", std::nullopt},
      {"229 Entering Extended Passive Mode (|||+80|)", std::nullopt},
      {"229 Entering Extended Passive Mode (|||-80|)", std::nullopt},
      {"229 Entering Extended Passive Mode (|||80)", std::nullopt},
      {"229 Entering Extended Passive Mode (||80|)", std::nullopt},
      {"229 Entering Extended Passive Mode (|:|80|)", std::nullopt},
      {"229 digits are no delimiter (11111)", std::nullopt},
      {"229 Entering Extended Passive Mode |||6446|", std::nullopt},
      {"229 Entering Extended Passive Mode (|||6446|", std::nullopt},
      {"229 ()", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(epsvPort(c.text), c.port) << c.text;
}

TEST(PassivePorts, PassiveReplyGivesOnlyItsPort) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"227 Entering Passive Mode (127,0,0,1,25,46)", 6446},
      {"227 Entering Passive Mode (10,9,8,7,255,255).", 65535},
      {"227 Entering Passive Mode 198,51,100,22,8,92", 2140},
      {"227 =198,51,100,22,8,92.", 2140},
      {"227 Entering Passive Mode (1,2,3,4,0,0)", std::nullopt},
      {"227 Entering Passive Mode (1,2,3,4,256,1)", std::nullopt},
      {"227 Entering Passive Mode (1,2,3,4,5)", std::nullopt},
      {"227 Entering Passive Mode (1,2,3,4,5,6,7)", std::nullopt},
      {"227 Entering Passive Mode (1,2,3,4,0005,6)", std::nullopt},
      {"227 Entering Passive Mode (1,2,3,4,5,,6)", std::nullopt},
      {"227 Entering Passive Mode", std::nullopt},
      {"227", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pasvPort(c.text), c.port) << c.text;
}

}  // namespace
}  // namespace qrl::automation
