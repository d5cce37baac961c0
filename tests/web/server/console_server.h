// A console on 127.0.0.1 for the tests: the test site behind a web server worker with a fresh
// RSA certificate, on a port chosen at run time. Stops with the object.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ssl/context.hpp>

#include "../../support/test_pki.h"
#include "test_site.h"
#include "web/server/web_server.h"

namespace Velun::test {

// The server is declared after the site and the key material, so it is destroyed before them.
class ConsoleServer {
 public:
  explicit ConsoleServer(std::int32_t restriction = 0, const std::string& address = "127.0.0.1") {
    TestPki::Options options;
    options.subject = "/CN=127.0.0.1";
    // Clients check an address in a URL against the IP entries of the certificate, and url() names
    // 127.0.0.1.
    options.subjectAltNames = "IP:127.0.0.1";
    options.rsa = true;
    certificate_ = pki_.selfSigned("console", options);
    server_ = std::make_unique<WebServer>("0", site_, restriction, address, "Web");
    // The certificate and key are loaded before start(), so that the first handshake already finds
    // them.
    server_->tlsContext().use_certificate_chain_file(certificate_.certificate.string());
    server_->tlsContext().use_private_key_file(certificate_.key.string(), boost::asio::ssl::context::pem);
    server_->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Port "0" lets the system choose, so the real port is polled every 5 ms for up to 10 s. On a
    // timeout the expectation fails without ending the test, and port() stays 0.
    while ((port_ = server_->boundPort()) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(port_, 0) << "the console did not start listening";
  }
  ~ConsoleServer() { server_->stop(); }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  TestSite& site() { return site_; }
  WebServer& server() { return *server_; }
  const TestPki::Issued& certificate() const { return certificate_; }

 private:
  TestPki pki_;
  TestPki::Issued certificate_;
  TestSite site_;
  std::unique_ptr<WebServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace Velun::test
