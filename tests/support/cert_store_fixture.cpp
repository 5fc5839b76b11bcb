#include "support/cert_store_fixture.h"

namespace trelk {
namespace test {

std::unique_ptr<VerifyingCa> CertStoreFixture::ca_;
EVPPkeyPtr CertStoreFixture::key_;

}  // namespace test
}  // namespace trelk
