#include "crypto/cert_lists.h"

#include <boost/make_shared.hpp>

#include "crypto/certificate_filter.h"

namespace trelk {

CertListUser::CertListUser(CertificateStore& store, bool requireKey)
    : CertFileCache(store, boost::make_shared<CertListUserFilter>(), requireKey) {}

CertListDevice::CertListDevice(CertificateStore& store)
    : CertFileCache(store, boost::make_shared<CertListDeviceFilter>(), true) {}

CertListRoot::CertListRoot(CertificateStore& store)
    : CertFileCache(store, boost::make_shared<CertListRootFilter>(), false) {}

}  // namespace trelk
