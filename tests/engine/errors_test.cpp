/*
 * Checks that an error built with the device-manager domain keeps that domain string, its numeric
 * code and its message unchanged.
 */
#include "zvservices/engine/ZVEngineErrors.h"

#include <gtest/gtest.h>

using namespace zvservices;

TEST(EngineErrors, CarriesDomainCodeAndMessage) {
    const auto e = ZVMakeError(kZVDeviceManagerErrorDomain, 100, QStringLiteral("Device ZV1 not found"));
    EXPECT_EQ(e.domain, "com.drelmontlabs.deviceManager");
    EXPECT_EQ(e.code, 100);
    EXPECT_EQ(e.message, "Device ZV1 not found");
}
