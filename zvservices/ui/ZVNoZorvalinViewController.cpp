/*
 * Shows a centered title and note on a panel, with stretches of 2 above and 3 below that place
 * them just above the middle. The texts are set in initializeView, each time the tab is selected,
 * and not in the constructor.
 */
#include "zvservices/ui/ZVNoZorvalinViewController.h"

#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVView.h"

#include <QLabel>
#include <QVBoxLayout>

namespace zvservices {

ZVNoZorvalinViewController::ZVNoZorvalinViewController(QWidget *parent) : ZVBaseViewController(parent) {
    QVBoxLayout *panel = makePanel(ZVStyleManager::getNoZorvalin_BackgroundColor(), &viewContainerBackground);
    panel->addStretch(2);
    labelInformation = makeTitle(QString(), viewContainerBackground);
    labelInformation->setAlignment(Qt::AlignHCenter);
    panel->addWidget(labelInformation);
    textInformation = makeNote(QString(), viewContainerBackground);
    textInformation->setAlignment(Qt::AlignHCenter);
    panel->addWidget(textInformation);
    panel->addStretch(3);
}

void ZVNoZorvalinViewController::initializeView() {
    labelInformation->setText(tr("Please login"));
    textInformation->setText(
        tr("There is no user currently logged in ZvServices.\nPlease login within the Account tab."));
}

}  // namespace zvservices
