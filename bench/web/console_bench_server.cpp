// The console's HTTPS server serving one static page, for the load bench: listens on 127.0.0.1
// at the given port with the given certificate and key (PEM files), serves the file at
// "/static.html", prints "ready" and runs until its standard input closes.
//
//   console_bench_server <port> <certificate.pem> <key.pem> <page file>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/ssl/context.hpp>

#include "base/logging.h"
#include "web/server/web_server.h"
#include "web/server/web_site.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: console_bench_server <port> <certificate.pem> <key.pem> <page file>\n";
    return 2;
  }
  Velun::setLoggingLevel("", Velun::Severity::error);
  std::ifstream in(argv[4], std::ios::binary);
  const std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Velun::WebSite site("Windows");
  site.addContent("/static.html", page.data(), page.size(), "text/html; charset=utf-8");
  Velun::WebServer server(argv[1], site, 0, "127.0.0.1", "Web");
  server.tlsContext().use_certificate_chain_file(argv[2]);
  server.tlsContext().use_private_key_file(argv[3], boost::asio::ssl::context::pem);
  server.start();
  while (server.boundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::cout << "ready " << server.boundPort() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  return 0;
}
