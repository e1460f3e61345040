// A copy of the data folder on another computer can't sign in with this PC's certificate: the
// protected key opens only where it was made.
#include <gtest/gtest.h>

#include "graph/certificate.h"
#include "platform/linux/protect.h"
#include "support/files.h"

namespace ferrovane::graph {
namespace {

TEST(CertificateKeyTest, AnotherComputersCopyOfTheDataFolderCantSign) {
    testing::DataFolder data;
    testing::TempDir ids;
    testing::writeFile(ids.path() / "machine-a", "0123456789abcdef0123456789abcdef\n");
    testing::writeFile(ids.path() / "machine-b", "fedcba9876543210fedcba9876543210\n");
    platform::setMachineIDPathForTest((ids.path() / "machine-a").string());
    auto made = makeAppCertificate("OFFICE-PC");
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(signPS256(made->key, "data"));

    // The same folder, machine.key and all, on a computer with another id.
    platform::setMachineIDPathForTest((ids.path() / "machine-b").string());
    auto signature = signPS256(made->key, "data");
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().text(),
              "This PC can't read the private key of its certificate: the settings were made on another computer, or "
              "damaged. Make a new certificate under step 1 of the setup page and upload it to the app registration.");
    platform::setMachineIDPathForTest("");
}

}  // namespace
}  // namespace ferrovane::graph
