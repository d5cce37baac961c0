/*
 * Builds socket BIOs from a method table that takes its reading, control, creation and destruction
 * from OpenSSL's socket method and replaces only the write. The table is made on first use and
 * shared by the BIOs created here.
 */
#include "platform/common/socket_bio.h"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace Velun {

namespace {

int sendWithoutSignal(BIO* bio, const char* data, int size) {
  int descriptor = -1;
  BIO_get_fd(bio, &descriptor);
  // A retry flag left by an earlier write would make a hard failure look temporary to the TLS
  // layer.
  BIO_clear_retry_flags(bio);
  if (descriptor < 0 || size < 0) return -1;
  errno = 0;
  const ssize_t sent = ::send(descriptor, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  // The library's own test of errno: a full socket buffer or an interrupted call is retried.
  if (BIO_sock_should_retry(-1) != 0) BIO_set_retry_write(bio);
  return -1;
}

const BIO_METHOD* socketMethod() {
  // Initialised once even when threads race; a null from a failed build is kept too, so later
  // calls also fail.
  static const BIO_METHOD* const method = []() -> const BIO_METHOD* {
    const BIO_METHOD* library = BIO_s_socket();
    BIO_METHOD* own =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket without SIGPIPE");
    if (own == nullptr) return nullptr;
    if (BIO_meth_set_write(own, &sendWithoutSignal) != 1 || BIO_meth_set_read(own, BIO_meth_get_read(library)) != 1 ||
        BIO_meth_set_puts(own, BIO_meth_get_puts(library)) != 1 ||
        BIO_meth_set_ctrl(own, BIO_meth_get_ctrl(library)) != 1 ||
        BIO_meth_set_create(own, BIO_meth_get_create(library)) != 1 ||
        BIO_meth_set_destroy(own, BIO_meth_get_destroy(library)) != 1) {
      BIO_meth_free(own);
      return nullptr;
    }
    return own;
  }();
  return method;
}

}  // namespace

BIO* newSocketBio(int descriptor) {
  const BIO_METHOD* method = socketMethod();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_fd(bio, descriptor, BIO_NOCLOSE);
  return bio;
}

}  // namespace Velun
