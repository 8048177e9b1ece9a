// What the HTTP agent relies on of the platform's HTTP transport, held by
// every back end, against a loopback server: the final answer's status and
// headers after redirects, the body however it is framed, and the errors of
// a port where nothing listens and of a missing header.
#include <gtest/gtest.h>

#include <string>

#include "loopback_http_server.h"
#include "platform/http_transport.h"
#include "platform/text.h"
#include "platform_under_test.h"

namespace Kestrane::Platform {
namespace {

// rc is the code of the first step that failed. status and body hold whatever was reached before
// that. request is kept open so a test can query headers after the body is read.
struct Answer {
  int32_t rc = ERROR_SUCCESS;
  uint32_t status = 0;
  std::string body;
  std::unique_ptr<HttpRequest> request;
};

class HttpTransportConformance : public ::testing::Test {
 protected:
  // GET of `target` on the loopback port, the body read in small pieces.
  Answer Get(uint16_t port, const std::string& target) {
    // Each step returns at its first nonzero code, so later fields keep their defaults.
    Answer a;
    std::unique_ptr<HttpSession> session;
    if ((a.rc = platform_->httpTransport().Open(u"Tavrel conformance", &session))) return a;
    HttpProxyInfo direct;
    // No proxy, so the loopback address is reached directly and not through any system proxy.
    direct.accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    if ((a.rc = session->SetProxy(direct))) return a;
    std::unique_ptr<HttpConnection> connection;
    if ((a.rc = session->Connect(u"127.0.0.1", port, &connection))) return a;
    if ((a.rc = connection->OpenRequest("GET", W(target), 0, &a.request))) return a;
    if ((a.rc = a.request->Send())) return a;
    if ((a.rc = a.request->ReceiveResponse())) return a;
    if ((a.rc = a.request->QueryStatusCode(&a.status))) return a;
    // The body ends when QueryDataAvailable answers 0. The guard turns a body that never ends into
    // a test failure rather than a hang.
    for (int guard = 0; guard < 100000; ++guard) {
      uint32_t available = 0;
      if ((a.rc = a.request->QueryDataAvailable(&available)) || available == 0) return a;
      // Seven bytes forces several reads: with the whole body available, the 26 letters come in
      // pieces of 7, 7, 7 and 5.
      char piece[7];
      uint32_t read = 0;
      if ((a.rc = a.request->ReadData(piece, std::min<uint32_t>(available, sizeof piece), &read)))
        return a;
      a.body.append(piece, read);
    }
    ADD_FAILURE() << "the body never ended";
    return a;
  }

  std::unique_ptr<Testing::PlatformUnderTest> platform_ = Testing::OpenPlatformUnderTest();
};

TEST_F(HttpTransportConformance, FinalAnswersStatusHeadersAndBodies) {
  Testing::LoopbackHttpServer server({
      {"/plain",
       "HTTP/1.1 200 OK\r\nContent-Length: 26\r\nX-Tavrel: first\r\nX-Tavrel: second\r\n"
       "Content-Type: text/plain\r\nConnection: close\r\n\r\nabcdefghijklmnopqrstuvwxyz"},
      {"/chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n1\r\n,\r\n6\r\n world\r\n0\r\n\r\n"},
      {"/moved",
       "HTTP/1.1 302 Found\r\nLocation: /plain\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"/gone", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\ngone"},
      {"/until-close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nread to the end"},
  });
  // Port 0 means the server could not bind or listen.
  ASSERT_NE(server.port(), 0) << "no loopback port";
  struct Case {
    const char* target;
    uint32_t status;
    const char* body;
  } cases[] = {
      {"/plain", 200, "abcdefghijklmnopqrstuvwxyz"}, {"/chunked", 200, "hello, world"},
      {"/moved", 200, "abcdefghijklmnopqrstuvwxyz"}, {"/gone", 404, "gone"},
      {"/until-close", 200, "read to the end"},
  };
  // Each case opens a fresh session and connection, and every canned answer closes its connection
  // after the body.
  for (const auto& c : cases) {
    Answer a = Get(server.port(), c.target);
    ASSERT_EQ(a.rc, ERROR_SUCCESS) << c.target;
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  // /moved is fetched again to check that headers are those of the final answer, /plain, after the
  // 302. A repeated header answers its first value, and names match regardless of case.
  Answer a = Get(server.port(), "/moved");
  ASSERT_EQ(a.rc, ERROR_SUCCESS);
  std::string value;
  ASSERT_EQ(a.request->QueryHeader("x-tavrel", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, "first");
  ASSERT_EQ(a.request->QueryHeader("Content-Type", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, "text/plain");
  EXPECT_EQ(a.request->QueryHeader("X-Not-Sent", &value), ERROR_WINHTTP_HEADER_NOT_FOUND);
  // The server logs each request line followed by a newline, so this checks that the redirect was
  // followed with a second request straight after the first.
  EXPECT_NE(server.requests().find("GET /moved HTTP/1.1\nGET /plain HTTP/1.1\n"), std::string::npos)
      << server.requests();
}

TEST_F(HttpTransportConformance, APortWhereNothingListensCannotConnect) {
  // Nothing listens on this port, so connecting to it is refused.
  const uint16_t port = Testing::UnusedLoopbackPort();
  ASSERT_NE(port, 0) << "no loopback port";
  Answer a = Get(port, "/");
  EXPECT_EQ(a.rc, ERROR_WINHTTP_CANNOT_CONNECT);
}

}  // namespace
}  // namespace Kestrane::Platform
