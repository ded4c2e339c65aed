// Fixes the process's hash secret (commons::KeyHasher) so that a test sees the same hashes in
// every run and can check that another secret gives other hashes. The program keeps the secret
// it drew at start.
#pragma once

#include <cstdint>

namespace testsupport {

// Every key hashed from now on, on any thread, uses this secret. Call it while no other thread
// hashes.
void SetHashSecret(std::uint64_t k0, std::uint64_t k1);

}  // namespace testsupport
