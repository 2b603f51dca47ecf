/*
 * Runs ftpPush against a scripted loopback server and checks the commands sent, the bytes
 * uploaded, the wording of errors and how soon a push gives up. FtpCase starts the server, allows
 * its two ports and fills in the login that the friendly script accepts; a test changes settings
 * or options after start and before the push. The data port is known only once the server exists,
 * so the friendly script holds a reference to a local variable that the test fills in after start.
 */
#include "automation/ftp_push.h"

#include <gtest/gtest.h>

#include "ftp_stand_in.h"
#include "net/ip_address.h"
#include "net/outbound_policy.h"

namespace qrl::automation {
namespace {

using testing::FtpStandIn;

const net::IpAddress kLoopback = *net::IpAddress::parse("127.0.0.1");

struct FtpCase {
  std::unique_ptr<FtpStandIn> server;
  AutomationSettings settings;
  FtpOptions options;

  void start(std::string greeting, FtpStandIn::Script script) {
    server = std::make_unique<FtpStandIn>(std::move(greeting), std::move(script));
    // A push opens a control and a data connection, and each port needs its own permission.
    net::allowEndpointForTesting(kLoopback, server->port());
    net::allowEndpointForTesting(kLoopback, server->dataPort());
    settings.FtpHost = "127.0.0.1:" + std::to_string(server->port());
    settings.FtpUser = "pusher";
    settings.FtpPass = "right";
    settings.FtpPath = "/remote/path/proxies.txt";
    // Short, so a server that goes silent fails its step quickly, well before the limit on the
    // whole push.
    options.replyTimeout = std::chrono::milliseconds(400);
    options.pushTimeout = std::chrono::seconds(5);
  }
  ~FtpCase() { net::clearAllowedEndpointsForTesting(); }
};

std::uint16_t dataPortOf(FtpCase& c) {
  return c.server->dataPort();
}

TEST(FtpPushLoopback, UploadsWithMkdLevelsThenStorAndQuit) {
  for (const bool epsv : {true, false}) {
    FtpCase c;
    std::uint16_t dataPort = 0;
    // PASV names an address on another network: it is ignored, the upload goes to the control peer.
    c.start("220 ready\r\n", FtpStandIn::friendly(dataPort, epsv, "10,9,8,7"));
    // The script reads this variable only when EPSV or PASV arrives, so filling it in now is early
    // enough.
    dataPort = dataPortOf(c);
    const Status st = ftpPush(Context::background(), "1.2.3.4:80\n5.6.7.8:3128", c.settings, c.options);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(c.server->uploaded(), "1.2.3.4:80\n5.6.7.8:3128");
    // Each parent level of /remote/path/proxies.txt gets its own MKD, from the top down, before
    // the upload.
    std::vector<std::string> want = {"USER pusher",      "PASS right", "MKD /remote",
                                     "MKD /remote/path", "TYPE I",     "EPSV"};
    // PASV is the fallback, sent only after the server has refused EPSV with a 500.
    if (!epsv) want.push_back("PASV");
    want.insert(want.end(), {"STOR /remote/path/proxies.txt", "QUIT"});
    EXPECT_EQ(c.server->commands(), want) << "epsv=" << epsv;
  }
}

// An error is the name of the step, a colon and the server's reply without its line ending. The
// message is compared in full, and QUIT must be the last command even after a failure.
TEST(FtpPushLoopback, FailuresNameTheirStepAndStillQuit) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const std::string&, const std::string&)> override;
    std::string password;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"wrong password", nullptr, "wrong", "login: 530 Login incorrect."},
      {"password reply not UTF-8",
       [](const std::string& verb, const std::string&) -> std::optional<std::string> {
         // Neither 0xfc byte is valid UTF-8, so each one turns into U+FFFD, the bytes ef bf bd, in
         // the message.
         if (verb == "PASS") return std::string("530 Kennwort \xfc\xfc falsch\r\n");
         return std::nullopt;
       },
       "right", "login: 530 Kennwort \xef\xbf\xbd\xef\xbf\xbd falsch"},
      {"STOR refused",
       [](const std::string& verb, const std::string&) -> std::optional<std::string> {
         if (verb == "STOR") return std::string("553 Could not create file.\r\n");
         return std::nullopt;
       },
       "right", "stor: 553 Could not create file."},
  };
  for (const Case& k : cases) {
    FtpCase c;
    std::uint16_t dataPort = 0;
    auto friendly = FtpStandIn::friendly(dataPort);
    c.start("220 ready\r\n", [&, friendly](const std::string& verb, const std::string& arg) {
      // An empty override, or one that returns no value, falls through to the friendly script, so
      // a case changes just the one reply it is about.
      if (k.override) {
        if (auto r = k.override(verb, arg)) return r;
      }
      return friendly(verb, arg);
    });
    dataPort = dataPortOf(c);
    // Has to follow start, which sets the password to "right".
    c.settings.FtpPass = k.password;
    const Status st = ftpPush(Context::background(), "x", c.settings, c.options);
    ASSERT_FALSE(st) << k.name;
    EXPECT_EQ(st.error().message(), k.wantPrefix) << k.name;
    EXPECT_EQ(c.server->commands().back(), "QUIT") << k.name;
  }
}

TEST(FtpPushLoopback, HostileServersEndWithinTheirBound) {
  struct Case {
    const char* name;
    std::string greeting;
    FtpStandIn::Script script;
    const char* wantIn;
  };
  // The empty greeting leaves the client waiting in its dial step. The second greeting opens a
  // multi-line reply with "220-" and never sends the closing "220 " line, so the length limit ends
  // it. The third server answers USER and then stalls on PASS.
  const std::vector<Case> cases = {
      {"greeting never comes", "", [](auto&, auto&) { return std::optional<std::string>("220 late\r\n"); },
       "dial: read: i/o timeout"},
      {"endless multi-line reply", "220-" + std::string(100000, 'x') + "\r\n",
       [](auto&, auto&) { return std::optional<std::string>(); }, "reply too long"},
      {"stalls after the password", "220 ready\r\n",
       [](const std::string& verb, const std::string&) -> std::optional<std::string> {
         if (verb == "USER") return std::string("331 go on\r\n");
         return std::nullopt;
       },
       "i/o timeout"},
  };
  for (const Case& k : cases) {
    FtpCase c;
    c.start(k.greeting, k.script);
    const auto started = Clock::now();
    const Status st = ftpPush(Context::background(), "x", c.settings, c.options);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(st) << k.name;
    EXPECT_NE(st.error().message().find(k.wantIn), std::string::npos)
        << k.name << ": " << st.error().message();
    // Lies below the 5 s limit on the whole push, so the 400 ms reply timeout or the length limit
    // must be what ended it.
    EXPECT_LT(took, std::chrono::seconds(3)) << k.name;
  }
}

TEST(FtpPushLoopback, CancellingTheTokenEndsAStalledPush) {
  FtpCase c;
  c.start("220 ready\r\n", [](auto&, auto&) { return std::optional<std::string>(); });
  // Both limits are far above the 5 s checked below, which leaves the cancel after 200 ms as the
  // only thing that can end the push in time.
  c.options.replyTimeout = std::chrono::seconds(60);
  c.options.pushTimeout = std::chrono::seconds(60);
  const ContextPtr token = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token->cancel();
  });
  const auto started = Clock::now();
  const Status st = ftpPush(token, "x", c.settings, c.options);
  canceller.join();
  EXPECT_FALSE(st);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST(FtpPushLoopback, PasswordNeverAppearsInAnError) {
  FtpCase c;
  // A server that echoes what it was sent.
  c.start("220 ready\r\n", [](const std::string& verb, const std::string& arg) -> std::optional<std::string> {
    if (verb == "USER") return std::string("331 ok\r\n");
    // The reply to PASS repeats the password. The error must keep the text before it, "login: 530
    // you said ", and drop the password itself.
    return "530 you said " + arg + "\r\n";
  });
  c.settings.FtpPass = "hunter2-secret";
  const Status st = ftpPush(Context::background(), "x", c.settings, c.options);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find("hunter2-secret"), std::string::npos) << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with("login: 530 you said ")) << st.error().message();
}

// No server is started here. The message has no step name in front, unlike the login and dial
// errors, and names the host without its port.
TEST(FtpPushLoopback, UnlistedLoopbackIsRefusedBeforeConnecting) {
  AutomationSettings s;
  s.FtpHost = "127.0.0.1:2121";
  s.FtpPath = "x.txt";
  EXPECT_EQ(ftpPush(Context::background(), "x", s).error().message(),
            "refusing private/loopback ftp host 127.0.0.1");
}

}  // namespace
}  // namespace qrl::automation
