#include "support/key_secret.h"

#include "commons/key_hasher.h"

namespace testsupport {

namespace {

// The secret's storage is private to the hasher. An explicit instantiation may name a private
// member, and the friend it defines hands that member out: the product needs no hook for tests.
template <auto Storage>
struct Reach {
  friend auto& SecretStorage() { return Storage(); }
};
auto& SecretStorage();
template struct Reach<&commons::KeyHasher::secret>;

}  // namespace

void SetHashSecret(std::uint64_t k0, std::uint64_t k1) {
  auto& s = SecretStorage();
  s.k0 = k0;
  s.k1 = k1;
}

}  // namespace testsupport
