#include "engine/constant/certificates.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "tests/engine/constant/test_pki.h"

namespace velmora::engine {
namespace {

class CertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override { resetExtraCertificates(); }
  void TearDown() override { resetExtraCertificates(); }
};

// Adding is all or nothing: the last text starts with a complete certificate, yet the broken one
// after it keeps both out. The generation must stay put too, since nothing changed.
TEST_F(CertificatesTest, BadTextsAreRefusedAndAddNothing) {
  auto pki = testing::makeTestPki();
  const std::string truncated = pki.caPem.substr(0, pki.caPem.size() / 2);
  const std::string cases[] = {"", "not a certificate", truncated, pki.caPem + truncated};
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    auto before = extraCertificatesGeneration();
    EXPECT_FALSE(addExtraCertificate(text).has_value());
    EXPECT_EQ(extraCertificateCount(), 0u);
    EXPECT_EQ(extraCertificatesGeneration(), before);
  }
}

TEST_F(CertificatesTest, AddedCertificateIsTrustedByAppliedContexts) {
  auto pki = testing::makeTestPki();
  auto before = extraCertificatesGeneration();
  ASSERT_TRUE(addExtraCertificate(pki.caPem + pki.serverCertPem).has_value());
  EXPECT_EQ(extraCertificateCount(), 2u);
  EXPECT_NE(extraCertificatesGeneration(), before);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_TRUE(applyEngineTrust(ctx).has_value());
  // The test CA is now an object of the context's store.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // The objects are borrowed from the store, so they are not freed here and must be read before
  // SSL_CTX_free.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  bool found = false;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    // A store can also hold CRLs, for which this pointer is null.
    if (!c) continue;
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, cn, sizeof cn);
    if (std::string(cn) == "velmora test ca") found = true;
  }
  SSL_CTX_free(ctx);
  EXPECT_TRUE(found);

  resetExtraCertificates();
  EXPECT_EQ(extraCertificateCount(), 0u);
}

}  // namespace
}  // namespace velmora::engine
