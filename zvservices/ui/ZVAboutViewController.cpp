/*
 * Builds the About tab once, in the constructor. The panel holds the application icon beside the
 * name and a version line, a wrapped description, and a support line whose address is a clickable
 * mail link. The version text is left empty at construction and filled in by initializeView, so it
 * is read again each time the tab is initialized.
 */
#include "zvservices/ui/ZVAboutViewController.h"

#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/ui/ZVArtwork.h"
#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVView.h"
#include "zvservices/ui/ZVWorkspace.h"

#include "zvconfig.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace zvservices {

ZVAboutViewController::ZVAboutViewController(QWidget *parent) : ZVBaseViewController(parent) {
    // makePanel hands back the panel's background view through viewContainerBackground, and every
    // widget below is made a child of that view.
    QVBoxLayout *panel = makePanel(ZVStyleManager::getSupport_BackgroundColor(), &viewContainerBackground);
    QWidget *view = viewContainerBackground;

    auto *head = new QHBoxLayout;
    head->setSpacing(18);
    auto *icon = new QLabel(view);
    // The icon is rendered at the widget's device pixel ratio as it stands at construction. On a
    // ratio-2 screen the 72 x 72 logical icon is drawn at 144 x 144 pixels.
    icon->setPixmap(ZVArtwork::pixmap(QStringLiteral("app_icon"), QSize(72, 72), devicePixelRatioF()));
    head->addWidget(icon, 0, Qt::AlignTop);
    auto *names = new QVBoxLayout;
    names->addWidget(makeTitle(QStringLiteral("ZvServices"), view));
    labelVersion = makeNote(QString(), view);
    names->addWidget(labelVersion);
    names->addStretch(1);
    head->addLayout(names, 1);
    panel->addLayout(head);
    panel->addSpacing(12);

    auto *text = new QLabel(tr("ZvServices looks after your Zorvalin recording module. It finds the module when you "
                               "plug it in, copies its recorded sessions into an encrypted store on this computer "
                               "and uploads them to your Zorvalin account. It also keeps the module's clock and "
                               "firmware up to date."),
                            view);
    text->setWordWrap(true);
    panel->addWidget(text);
    panel->addSpacing(8);
    const QString mail = QString::fromUtf8(zvconfig::kSupportEmail);
    // The address is HTML-escaped because the label shows rich text. It goes into both the href
    // and the visible link text.
    auto *support = new QLabel(tr("Questions or problems? Write to %1.")
                                   .arg(QStringLiteral("<a href=\"mailto:%1\">%1</a>").arg(mail.toHtmlEscaped())),
                               view);
    support->setTextFormat(Qt::RichText);
    // The label does not open links itself. The activated link is passed to ZVWorkspace::openURL
    // instead.
    connect(support, &QLabel::linkActivated, this, [](const QString &link) { ZVWorkspace::openURL(QUrl(link)); });
    panel->addWidget(support);
    panel->addStretch(1);
}

void ZVAboutViewController::initializeView() {
    labelVersion->setText(tr("Version %1").arg(ZVHelper::getApplicationVersion()));
}

}  // namespace zvservices
