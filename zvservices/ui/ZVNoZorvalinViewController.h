/*
 * A title and a note asking the user to sign in through the Account tab. It also keeps a
 * credential manager, held weakly, that it is given when the main window builds it.
 */
#pragma once
// The device tab's placeholder while nobody is signed in.

#include "zvservices/ui/ZVBaseViewController.h"

#include "zvservices/foundation/ZVCredentialManagerProtocol.h"

#include <memory>

class QLabel;

namespace zvservices {

class ZVView;

class ZVNoZorvalinViewController : public ZVBaseViewController {
    Q_OBJECT
public:
    explicit ZVNoZorvalinViewController(QWidget *parent = nullptr);

    void setCredentialMgr(std::weak_ptr<ZVCredentialManagerProtocol> mgr) { credentialMgr_ = std::move(mgr); }

    void initializeView() override;

    ZVView *viewContainerBackground = nullptr;
    QLabel *labelInformation = nullptr;
    QLabel *textInformation = nullptr;

private:
    std::weak_ptr<ZVCredentialManagerProtocol> credentialMgr_;
};

}  // namespace zvservices
