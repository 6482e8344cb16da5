// Two processes, as two computers, on virtual X displays over loopback: the server's
// user admits the client, and a lost server brings the client back on its own once the
// server returns, whether it vanished or ended with a goodbye.
#include <gtest/gtest.h>
#include <pwd.h>

#include <iostream>

#include "e2e/Harness.h"
#include "support/FreePort.h"

namespace tandrel::e2e {
namespace {

std::string Label() {
  const passwd* entry = getpwuid(geteuid());
  return std::string(entry != nullptr ? entry->pw_name : "") + "@e2e";
}

// Answers the server's admission question with Yes (Alt+Y), as its user would.
bool AnswerYes(VirtualDisplay& display, Window panel) {
  return WaitFor([&] {
    for (Window window : display.FindShownWindows("Tandrel")) {
      if (window == panel) continue;
      display.TypeChord(window, {XK_Alt_L, XK_y});
      return true;
    }
    return false;
  });
}

TEST(ConnectionE2eTest, AdmitAndReconnectAfterALossAndAfterAGoodbye) {
  VirtualDisplay serverDisplay;
  VirtualDisplay clientDisplay;
  ASSERT_TRUE(serverDisplay.Ready() && clientDisplay.Ready()) << "Xvfb did not start";
  TempDir serverFolder;
  TempDir clientFolder;
  const std::string port = std::to_string(testing::FreePort());
  const std::vector<std::string> serverArguments{"--server", "--allow-nonlocal", "--port", port};

  auto server = std::make_unique<Program>(serverDisplay, serverFolder.path, serverArguments);
  ASSERT_TRUE(server->WaitForLine("Accepting connections")) << server->Output();
  Window panel = 0;
  ASSERT_TRUE(WaitFor([&] { return (panel = serverDisplay.FindWindow("Tandrel")) != 0; }));

  Program client(clientDisplay, clientFolder.path, {"--client", "127.0.0.1", "--auto-connect", "--port", port});
  ASSERT_TRUE(server->WaitForLine("Connection requested from: 127.0.0.1")) << server->Output();
  ASSERT_TRUE(AnswerYes(serverDisplay, panel)) << "no admission question";
  EXPECT_TRUE(server->WaitForLine("UDP Connection accepted from: " + Label())) << server->Output();
  EXPECT_TRUE(client.WaitForLine("Handshake with: " + Label())) << client.Output();

  // The server computer dies without a word; it comes back and the client returns by
  // itself, admitted without a question as it is known now.
  server->Process().Signal(SIGKILL);
  server->Process().Wait(5s);
  server = std::make_unique<Program>(serverDisplay, serverFolder.path, serverArguments);
  const auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.WaitForLine("Disconnected", 40s)) << client.Output();
  EXPECT_TRUE(client.WaitForLine("Handshake with: " + Label(), 20s, 2)) << client.Output();
  EXPECT_TRUE(server->WaitForLine("UDP Connection accepted from: " + Label(), 10s, 2)) << server->Output();
  std::cout << "[ figures  ] back after the server was lost: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost).count()
            << " ms\n";

  // The server is ended as at a logout or an upgrade: it says goodbye, and the client
  // keeps calling until the server runs again (every run of the server writes to the
  // same output file).
  server->Process().Signal(SIGTERM);
  EXPECT_EQ(server->Process().Wait(10s), 0) << server->Output();
  EXPECT_TRUE(client.WaitForLine("The server ended the connection", 10s)) << client.Output();
  std::this_thread::sleep_for(4s);  // beyond a reconnect period
  server = std::make_unique<Program>(serverDisplay, serverFolder.path, serverArguments);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->WaitForLine("Accepting connections", 10s, 3));
  EXPECT_TRUE(client.WaitForLine("Handshake with: " + Label(), 20s, 3)) << client.Output();
  EXPECT_TRUE(server->WaitForLine("UDP Connection accepted from: " + Label(), 10s, 3)) << server->Output();
  std::cout << "[ figures  ] back after the server ended and started again: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended).count()
            << " ms\n";

  client.Process().Signal(SIGTERM);
  EXPECT_EQ(client.Process().Wait(10s), 0) << client.Output();
}

// An address on the command line connects at start without Auto Connect, and while the
// server's user is asked, the client's log says what it waits for.
TEST(ConnectionE2eTest, AnAddressOnTheCommandLineConnectsAndTheClientSaysItWaitsForTheAnswer) {
  VirtualDisplay serverDisplay;
  VirtualDisplay clientDisplay;
  ASSERT_TRUE(serverDisplay.Ready() && clientDisplay.Ready()) << "Xvfb did not start";
  TempDir serverFolder;
  TempDir clientFolder;
  const std::string port = std::to_string(testing::FreePort());
  Program server(serverDisplay, serverFolder.path, {"--server", "--allow-nonlocal", "--port", port});
  ASSERT_TRUE(server.WaitForLine("Accepting connections")) << server.Output();
  Window panel = 0;
  ASSERT_TRUE(WaitFor([&] { return (panel = serverDisplay.FindWindow("Tandrel")) != 0; }));

  Program client(clientDisplay, clientFolder.path, {"--client", "127.0.0.1", "--right", "--port", port});
  ASSERT_TRUE(server.WaitForLine("Connection requested from: 127.0.0.1")) << server.Output();
  EXPECT_TRUE(client.WaitForLine("Waiting for the server's user to answer")) << client.Output();
  ASSERT_TRUE(AnswerYes(serverDisplay, panel)) << "no admission question";
  EXPECT_TRUE(client.WaitForLine("Handshake with: " + Label())) << client.Output();
  EXPECT_EQ(client.CountLines("Waiting for the server's user to answer"), 1u) << client.Output();

  client.Process().Signal(SIGTERM);
  EXPECT_EQ(client.Process().Wait(10s), 0) << client.Output();
}

}  // namespace
}  // namespace tandrel::e2e
