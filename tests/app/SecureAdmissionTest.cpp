// Two Tandrels with identities in one process over real ENet on loopback: paired once by the
// code both show, then admitted by key alone; a claimed ConnectID never stands in for the
// key; a server whose key changed is refused; a peer on the plain wire is served in
// plaintext, shown so, unless "Encrypted connections only" is set.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "net/Admission.h"
#include "net/SecureHandshake.h"
#include "support/Computer.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;
using platform::fake::DialogAnswer;
using platform::fake::FakePlatform;
using testing::Computer;

// The helpers are static and take the computers as arguments, so a test can use them on a server,
// a client or a third computer alike. They touch a computer's state inside Run or WaitFor, and a
// test that adds a helper should keep to that. The computers themselves are locals of the tests,
// so they are gone before the fixture's folder is.
class SecureAdmissionTest : public ::testing::Test {
 protected:
  static Computer::Setup Answers(std::vector<bool> yes) {
    // The list is captured by value because the returned setup outlives the parameter; a reference
    // would dangle by the time the server's platform is set up. Answers({true, false}) queues a
    // Yes for the first question and a No for the second.
    return [yes](FakePlatform& platform) {
      for (bool answer : yes) platform.dialogs.script.push_back(DialogAnswer{answer, {}});
    };
  }
  // Gives the computer the identity of `seed` (or none), as its key file would.
  static void Identify(Computer& computer, std::optional<std::uint8_t> seed) {
    // This overwrites whatever identity the computer's start left in the state, so it has to come
    // before Connect. Without a seed the flag is cleared and the secret is still written, as 0x40
    // followed by zeros; HaveIdentity is what tells the two cases apart.
    computer.Run([&] {
      auto& state = computer.App().State();
      state.HaveIdentity = seed.has_value();
      state.IdentitySecret.fill(seed.value_or(0));
      state.IdentitySecret[0] = 0x40;
    });
  }
  static net::PublicKey PublicOf(std::uint8_t seed) {
    // The secret is built byte for byte as Identify builds it, first byte included, so a test can
    // name the key it expects without asking the computer for it. A change to one of the two has
    // to be made in the other.
    net::SecretKey secret;
    secret.fill(seed);
    secret[0] = 0x40;
    return net::IdentityFromSecret(secret).Public;
  }
  static void Connect(Computer& client) {
    // Returns without waiting for the outcome; callers follow it with Connected or with the log
    // line they expect. The same action ends a connection that is up, which is how Disconnect uses
    // it.
    client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
  }
  // Both computers' logs, for a failure's message.
  static std::string Logs(Computer& server, Computer& client) {
    std::string text;
    for (Computer* computer : {&server, &client}) {
      text += computer == &server ? "SERVER:\n" : "CLIENT:\n";
      computer->Run([&] {
        for (const std::string& line : computer->App().GetLog().Lines()) text += "  " + line + "\n";
      });
    }
    return text;
  }
  // The ASSERT macros return from this helper and not from the test, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop there as well.
  static void Disconnect(Computer& client, Computer& server) {
    client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
    ASSERT_TRUE(client.WaitForLine("Disconnected")) << Logs(server, client);
    // The client's own line says nothing about the server's side, so both of the server's slots
    // are waited for before a test connects again.
    ASSERT_TRUE(server.WaitFor([](App& app) { return app.GetTransport().LeftPeer == nullptr && app.GetTransport().RightPeer == nullptr; }))
        << Logs(server, client);
  }
  // Whether a line holding `text` was logged.
  static bool Logged(Computer& computer, const std::string& text) {
    // The whole log is searched at every look, so a line written before the call counts too.
    // Matching part of a line suits those whose rest varies, such as the one ending in the
    // client's key.
    return computer.WaitFor([&](App& app) {
      const auto& lines = app.GetLog().Lines();
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
    });
  }
  static bool Connected(Computer& computer) {
    return computer.WaitFor([](App& app) { return app.State().HandshakeDone; });
  }
  // The server (identity 1) and the client (identity 2) paired once, then apart.
  static void PairedOnce(Computer& server, Computer& client) {
    // The server's script must begin with a Yes, which this uses up. Afterwards the server knows
    // the key of seed 2, the client knows the key of seed 1, and the server's question count
    // stands at 1.
    Identify(server, 1);
    Identify(client, 2);
    Connect(client);
    ASSERT_TRUE(Connected(client));
    ASSERT_NO_FATAL_FAILURE(Disconnect(client, server));
  }
  // The count runs from the server's start, so a test that wants the questions of one attempt
  // takes it before and after.
  static std::size_t Questions(Computer& server) {
    return server.Run([&] { return server.Platform().dialogs.questions.size(); });
  }

  testing::TempFolder folder;
  std::uint16_t port = testing::FreePort();
};

TEST_F(SecureAdmissionTest, PairedOnceByTheCodeBothShowThenAdmittedSilently) {
  Computer server(folder / "server", testing::ServerOptions(port), Answers({true}));
  Computer client(folder / "client", testing::ClientOptions(port));
  Identify(server, 1);
  Identify(client, 2);
  // What the client's panel shows while the server's user is asked.
  std::string codeOnTheClient;
  // The hook is added after construction because it needs the client, which is declared after the
  // server. It reads the code while the question is open: the client clears it once the answer is
  // in, so a look after Connected would find it empty.
  server.Run([&] {
    server.Platform().dialogs.script.front().whileOpen = [&] {
      client.WaitFor([&](App& app) {
        codeOnTheClient = app.State().PairingCode;
        return !codeOnTheClient.empty();
      });
    };
  });

  Connect(client);
  ASSERT_TRUE(Connected(server));
  ASSERT_TRUE(Connected(client));
  const std::string label = client.Run([&] { return client.App().State().UserLabel; });
  // An ASSERT that fails in this lambda leaves the lambda and not the test; the checks after the
  // Run still take place.
  server.Run([&] {
    const auto& questions = server.Platform().dialogs.questions;
    ASSERT_EQ(questions.size(), 1u);
    const std::string prefix = "Do you allow this user to connect: " + label + "\nCode ";
    // rfind with position 0 can match at the very start only, so this is a "starts with" check.
    // What follows the prefix must then be the client's code and the fixed advice, with nothing in
    // between.
    ASSERT_EQ(questions[0].rfind(prefix, 0), 0u) << questions[0];
    EXPECT_EQ(questions[0].substr(prefix.size()), codeOnTheClient + ": connect only if the other computer shows the same code");
    const auto& state = server.App().State();
    EXPECT_TRUE(state.LinkEncrypted);
    EXPECT_EQ(state.Panel.TrayHint, "Quillmark Tandrel - connected");
    ASSERT_EQ(state.KnownClientKeys.size(), 1u);
    EXPECT_EQ(state.KnownClientKeys[0].Key, PublicOf(2));
    EXPECT_FALSE(net::Admission::IsKnownPeer(state.KnownPeers, client.Run([&] { return client.App().State().ConnectID; })))
        << "a key's client went into the plain list";
  });
  EXPECT_EQ(codeOnTheClient.size(), 7u);  // "483 921"
  client.Run([&] {
    const auto& state = client.App().State();
    EXPECT_TRUE(state.LinkEncrypted);
    EXPECT_TRUE(state.PairingCode.empty()) << "the code stayed after the answer";
    ASSERT_EQ(state.KnownServerKeys.size(), 1u);
    EXPECT_EQ(state.KnownServerKeys[0].Key, PublicOf(1));
    EXPECT_EQ(state.KnownServerKeys[0].Address, "127.0.0.1");
  });
  EXPECT_TRUE(Logged(server, "The connection is encrypted; the client's key: "));

  ASSERT_NO_FATAL_FAILURE(Disconnect(client, server));
  Connect(client);
  ASSERT_TRUE(Connected(server));
  ASSERT_TRUE(Connected(client));
  // The one scripted Yes went to the first connection. A count still at 1 shows that the second
  // was admitted by the remembered key and not by another answer.
  EXPECT_EQ(Questions(server), 1u) << "a known key was asked about again";
  EXPECT_TRUE(client.Run([&] { return client.App().State().LinkEncrypted; }));
}

// The ConnectID a paired client claims, claimed by another program: with another key it is
// a new client (asked, here refused); on the plain wire it is refused without asking.
TEST_F(SecureAdmissionTest, AClaimedConnectIdWithoutItsKeyIsNotAdmitted) {
  // The Yes is for the pairing and the No for the clone with another key. The clone without a key
  // must be turned away before any question, so no third answer is queued.
  Computer server(folder / "server", testing::ServerOptions(port), Answers({true, false}));
  Computer client(folder / "client", testing::ClientOptions(port));
  ASSERT_NO_FATAL_FAILURE(PairedOnce(server, client));
  const std::uint32_t id = client.Run([&] { return client.App().State().ConnectID; });

  // After the pairing the count is 1. The clone with key 3 raises it to 2 and gets the No; the
  // clone without a key finds it at 2 and must leave it there.
  for (const std::optional<std::uint8_t> cloneKey : {std::optional<std::uint8_t>(3), std::optional<std::uint8_t>()}) {
    SCOPED_TRACE(cloneKey ? "another key" : "no key");
    // The one before has left the server, which is not serving anyone.
    ASSERT_TRUE(server.WaitFor([](App& app) { return app.GetTransport().CurrentPeer == nullptr; }));
    const std::size_t asked = Questions(server);
    Computer clone(folder / ("clone" + std::to_string(cloneKey.value_or(0))), testing::ClientOptions(port));
    Identify(clone, cloneKey);
    // Set before Connect, so that the clone's request already carries the paired client's ID.
    clone.Run([&] { clone.App().State().ConnectID = id; });
    Connect(clone);
    EXPECT_TRUE(clone.WaitForLine("Handshake denied")) << "the clone was not refused\n" << Logs(server, clone);
    EXPECT_FALSE(server.Run([&] { return server.App().State().HandshakeDone; }));
    EXPECT_EQ(Questions(server), asked + (cloneKey ? 1u : 0u));
    // Both clones see the same "Handshake denied", so the server's log is what shows that the
    // plain one was refused for lacking the key its ID was paired with.
    if (!cloneKey) {
      EXPECT_TRUE(server.WaitForLine("Rejected connection to: " +
                                     clone.Run([&] { return clone.App().State().UserLabel; }) +
                                     ", without encryption though it was paired with a key"));
    }
  }
}

TEST_F(SecureAdmissionTest, AServerWhoseKeyChangedIsRefusedByItsClient) {
  // The server still knows the client's key and has a second Yes in its script, so nothing on its
  // side stands in the way: the refusal has to come from the client.
  Computer server(folder / "server", testing::ServerOptions(port), Answers({true, true}));
  Computer client(folder / "client", testing::ClientOptions(port));
  ASSERT_NO_FATAL_FAILURE(PairedOnce(server, client));

  // The secret changes in the running server while the client keeps the key of seed 1 for the same
  // address, which is the mismatch under test.
  Identify(server, 9);  // reinstalled, or someone else answering at its address
  Connect(client);
  const std::string text =
      "The server's identity changed since the last connection. If it was reinstalled, remove it from the known "
      "servers and connect again";
  ASSERT_TRUE(client.WaitForLine(text));
  EXPECT_FALSE(client.Run([&] { return client.App().State().HandshakeDone; }));
  client.Run([&] {
    const auto& messages = client.Platform().dialogs.messages;
    // The text must be logged and also shown to the user, exactly once for the one attempt.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), text), 1);
    EXPECT_EQ(client.App().State().KnownServerKeys.size(), 1u);
    EXPECT_EQ(client.App().State().KnownServerKeys[0].Key, PublicOf(1)) << "the changed key was taken";
  });
}

// A peer that does not announce the secure link (here a Tandrel without an identity, which
// speaks the plain wire byte for byte) is served in plaintext, shown so; with "Encrypted
// connections only" set, either side refuses it.
TEST_F(SecureAdmissionTest, ThePlainWireIsServedShownAsSuchUnlessEncryptedOnly) {
  // plainClient picks the side without an identity; the other side has one. In the refused rows
  // the setting is on the side that has the identity.
  struct Case {
    const char* name;
    bool plainClient;
    bool serverEncryptedOnly;
    bool clientEncryptedOnly;
    bool admitted;
  } cases[] = {
      {"a plain client", true, false, false, true},
      {"a plain client, encrypted only", true, true, false, false},
      {"a plain server", false, false, false, true},
      {"a plain server, encrypted only", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder here;
    // The Yes is queued in the refused rows too, so a refusal there cannot be put down to the
    // user's answer.
    Computer server(here / "server", testing::ServerOptions(port), Answers({true}));
    Computer client(here / "client", testing::ClientOptions(port));
    Identify(server, c.plainClient ? std::optional<std::uint8_t>(1) : std::nullopt);
    Identify(client, c.plainClient ? std::nullopt : std::optional<std::uint8_t>(2));
    server.Run([&] { server.App().State().EncryptedOnly = c.serverEncryptedOnly; });
    client.Run([&] { client.App().State().EncryptedOnly = c.clientEncryptedOnly; });
    Connect(client);
    if (c.admitted) {
      ASSERT_TRUE(Connected(client));
      EXPECT_FALSE(client.Run([&] { return client.App().State().LinkEncrypted; }));
      EXPECT_FALSE(server.Run([&] { return server.App().State().LinkEncrypted; }));
      // Both lines are expected in both admitted rows, whichever side lacks the identity: each
      // computer names the other as the one not offering encryption.
      EXPECT_TRUE(server.WaitForLine("This connection is not encrypted: the client does not offer encryption"));
      EXPECT_TRUE(client.WaitForLine("This connection is not encrypted: the server does not offer encryption"));
    } else {
      EXPECT_TRUE(Logged(c.serverEncryptedOnly ? server : client, "(\"Encrypted connections only\" is set)"));
      // HandshakeDone is also false while an attempt is still running, so Connecting must have
      // gone false as well before the client counts as refused.
      EXPECT_TRUE(client.WaitFor([](App& app) { return !app.State().HandshakeDone && !app.State().Connecting; }));
      EXPECT_TRUE(server.WaitFor([](App& app) {
        return app.GetTransport().LeftPeer == nullptr && app.GetTransport().RightPeer == nullptr;
      })) << "the refused peer stayed";
    }
  }
}

// --plain-wire: the run has no identity, its file neither read (a file open to others would
// be narrowed, a damaged one set aside) nor made, and it speaks the plain wire to a peer
// that has one.
TEST_F(SecureAdmissionTest, PlainWireOptionLeavesTheIdentityFileAloneAndSpeaksPlainly) {
  const std::string fileOpenToOthers =
      "tandrel-identity 1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
  const struct {
    const char* name;
    bool plainClient;
    std::optional<std::string> fileBefore;  // on the plain side, mode 0644
  } cases[] = {
      {"a plain client, no file", true, std::nullopt},
      {"a plain server, no file", false, std::nullopt},
      {"a plain client, a file open to others", true, fileOpenToOthers},
      {"a plain server, a damaged file", false, std::string("damaged")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder here;
    // The same path as the folder given to the plain computer below, so a file put here is the one
    // its start would find. It has to be in place before the computer is constructed.
    const std::filesystem::path plainFolder = here.Path() / (c.plainClient ? "client" : "server");
    const std::filesystem::path plainFile = plainFolder / "identity.key";
    if (c.fileBefore) {
      std::filesystem::create_directories(plainFolder);
      std::ofstream(plainFile) << *c.fileBefore;
      // The mode is set outright, so the umask of the test run does not decide it and the later
      // comparison with 0644 holds.
      std::filesystem::permissions(plainFile, static_cast<std::filesystem::perms>(0644));
    }
    // The option goes in before the computers are constructed, since the identity is settled by
    // the time construction ends. Identify is not used in this test: it would hide what the start
    // did.
    CommandLine serverOptions = testing::ServerOptions(port), clientOptions = testing::ClientOptions(port);
    (c.plainClient ? clientOptions : serverOptions).plainWire = true;
    Computer server(here / "server", serverOptions, Answers({true}));
    Computer client(here / "client", clientOptions);
    Computer& plain = c.plainClient ? client : server;
    Computer& sealed = c.plainClient ? server : client;
    EXPECT_FALSE(plain.Run([&] { return plain.App().State().HaveIdentity; }));
    EXPECT_TRUE(sealed.Run([&] { return sealed.App().State().HaveIdentity; }));

    Connect(client);
    ASSERT_TRUE(Connected(client)) << Logs(server, client);
    EXPECT_TRUE(sealed.WaitForLine(c.plainClient ? "This connection is not encrypted: the client does not offer encryption"
                                                 : "This connection is not encrypted: the server does not offer encryption"))
        << Logs(server, client);
    EXPECT_FALSE(sealed.Run([&] { return sealed.App().State().LinkEncrypted; }));
    EXPECT_NE(sealed.Run([&] { return sealed.App().State().Panel.TrayHint; }).find("(not encrypted)"),
              std::string::npos);
    // The other side, started without the option, did make its file. That shows a missing file on
    // the plain side comes from the option and not from the folders.
    EXPECT_TRUE(std::filesystem::exists(here.Path() / (c.plainClient ? "server" : "client") / "identity.key"));
    if (c.fileBefore) {
      // An ordinary start would have narrowed the first file to 0600 and renamed the damaged one
      // to identity.key.unreadable, so contents, mode and the absent copy are checked together.
      EXPECT_EQ(testing::ReadFile(plainFile), *c.fileBefore);
      EXPECT_EQ(std::filesystem::status(plainFile).permissions(), static_cast<std::filesystem::perms>(0644));
      EXPECT_FALSE(std::filesystem::exists(plainFolder / "identity.key.unreadable"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(plainFile));
    }
  }
}

}  // namespace
}  // namespace tandrel::app
