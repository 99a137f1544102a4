#pragma once
// The About tab: the application's name, version, purpose and support address.

#include "zvservices/ui/ZVBaseViewController.h"

class QLabel;

namespace zvservices {

class ZVView;

class ZVAboutViewController : public ZVBaseViewController {
    Q_OBJECT
public:
    explicit ZVAboutViewController(QWidget *parent = nullptr);

    void initializeView() override;

    ZVView *viewContainerBackground = nullptr;
    QLabel *labelVersion = nullptr;
};

}  // namespace zvservices
