#pragma once
// Writes the module's default user. The module keeps a 32-bit id in which 0xFFFFFFFF means "no
// user", so an id above 0xFFFFFFFE is refused: nothing is sent and the command fails. Succeeds
// with the id (uint64_t).

#include "zvservices/engine/ZVCommandCDC.h"

namespace zvservices {

class ZVCommandAssignDefaultUser : public ZVCommandCDC {
public:
    /// The highest id the module can keep.
    static constexpr uint64_t kMaxUserId = 0xFFFFFFFEu;

    ZVCommandAssignDefaultUser();

    uint64_t userId() const { return userId_; }
    void setUserId(uint64_t v) { userId_ = v; }
    /// "<ZVCommandAssignDefaultUser: 0x... - user = %llu>".
    QString description() const override;

protected:
    void executeInternal() override;

private:
    static void answered(ZVCommandAssignDefaultUser &self, const zvapiusb::ZorvalinResult<void> &result);

    uint64_t userId_ = 0;
};

}  // namespace zvservices
