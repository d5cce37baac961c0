// Small set-ups of the simulated host that several test folders share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win/crypt.h"
#include "win/sim/host/faults.h"

namespace Velun::test {

// Makes the next call of the operation fail with the error.
inline void injectFault(const std::string& operation, win::DWORD error) {
  win::sim::Fault fault;
  fault.operation = operation;
  fault.error = error;
  win::sim::addFault(fault);
}

// Adds a DER certificate to a system store of the machine ("MY", "ROOT", "CA", ...).
inline void addToSystemStore(const char* store, const std::vector<unsigned char>& der) {
  win::UniqueCertStore handle(
      win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_A, 0, 0, win::CERT_SYSTEM_STORE_LOCAL_MACHINE, store));
  ASSERT_TRUE(win::CertAddEncodedCertificateToStore(handle.get(), win::X509_ASN_ENCODING, der.data(),
                                                    static_cast<win::DWORD>(der.size()), win::CERT_STORE_ADD_NEW,
                                                    nullptr));
}

}  // namespace Velun::test
