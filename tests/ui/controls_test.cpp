// The shared pieces of the screens: style table entries with a behaviour of their own, the
// artwork, ZVView and ZVButton, the alert of the base controller and the overlay message box.
#include "tests/ui/UiTestSupport.h"

#include "zvservices/ui/MessageBoxViewController.h"
#include "zvservices/ui/ZVArtwork.h"
#include "zvservices/ui/ZVBusyIndicator.h"
#include "zvservices/ui/ZVButton.h"
#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVView.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <set>

using namespace zvservices;
using namespace zvtest;

namespace {

// Paints the widget and its children into an image that starts fully transparent, so any pixel
// whose alpha is still 0 afterwards is one the widget left unpainted.
QImage render(QWidget &w) {
    QImage img(w.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

// True only when every pixel has alpha 0; an image with no pixels also gives true.
bool allTransparent(const QImage &img) {
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(img.pixel(x, y)) != 0)
                return false;
    return true;
}

}  // namespace

// Each named image is asked for at its default size (an empty QSize) and scale 2.0, so the
// expected size is the default doubled: a 16×16 default would come back as 32×32.
TEST(Artwork, EveryImageIsDrawnAndTheSixFramesDiffer) {
    std::set<QByteArray> frames;
    for (const QString &name : ZVArtwork::names()) {
        SCOPED_TRACE(name.toStdString());
        const QImage img = ZVArtwork::image(name, QSize(), 2.0);
        ASSERT_FALSE(img.isNull());
        EXPECT_EQ(img.size(), ZVArtwork::defaultSize(name) * 2);
        EXPECT_FALSE(allTransparent(img));
        // Only the frame images go into the set, as their raw bytes; identical frames would
        // collapse into one entry.
        if (name.startsWith("zv-logo-p"))
            frames.insert(QByteArray(reinterpret_cast<const char *>(img.constBits()), img.sizeInBytes()));
    }
    // The set keeps one entry per distinct byte content, so six entries means the six frames all
    // differ from one another.
    EXPECT_EQ(frames.size(), 6u);
    for (const char *name : {"zv-logo", "zv-logo-highlighted"})
        EXPECT_TRUE(ZVArtwork::isTemplate(name));
    // An unknown name yields a null image rather than a placeholder.
    EXPECT_TRUE(ZVArtwork::image("no-such-image").isNull());
    // The status-item marks: monochrome, so that the desktop can recolour them.
    const QImage mark = ZVArtwork::image("zv-logo");
    for (int y = 0; y < mark.height(); ++y)
        for (int x = 0; x < mark.width(); ++x)
            if (qAlpha(mark.pixel(x, y))) {
                // OR-ing the three channels gives 0 only when red, green and blue are each 0, so
                // every pixel with any alpha must be pure black.
                ASSERT_EQ(qRed(mark.pixel(x, y)) | qGreen(mark.pixel(x, y)) | qBlue(mark.pixel(x, y)), 0);
            }
}

TEST(StyleManager, PatternsAndTheMissingMenuColour) {
    // Both brushes must carry a texture, not just a plain colour.
    EXPECT_FALSE(ZVStyleManager::getMainWindow_ViewContainerBackgroundColor().texture().isNull());
    EXPECT_FALSE(ZVStyleManager::getMainWindow_MenuColorSelected().texture().isNull());
    // The not-selected menu colour is a NoBrush brush, the colour that is missing from the table.
    EXPECT_EQ(ZVStyleManager::getMainWindow_MenuColorNotSelected().style(), Qt::NoBrush);
    const QColor menu = ZVStyleManager::getMainWindow_ViewMenuBackgroundColor();
    EXPECT_EQ(menu.red(), 255);
    // Compared with a tolerance because alphaF comes from an 8-bit alpha that cannot hold 0.7
    // exactly.
    EXPECT_NEAR(menu.alphaF(), 0.7, 1e-4);
    EXPECT_EQ(ZVStyleManager::getZorvalinList_BackButtonBackgroundColor(), QColor(49, 144, 206));
    EXPECT_FALSE(ZVStyleManager::getMainWindow_ZorvalinLogo().isNull());
}

TEST(View, WithoutBackgroundPaintsTransparentWhiteAndKeepsIt) {
    ZVView view;
    view.resize(20, 10);
    view.setBackgroundColor(ZVStyleManager::getMainWindow_MenuColorNotSelected());
    // A NoBrush background paints nothing at all.
    EXPECT_TRUE(allTransparent(render(view)));
    // The view stores a NoBrush background as transparent white, and reading it back returns that
    // colour.
    EXPECT_EQ(view.backgroundColor().color(), QColor(255, 255, 255, 0));
    view.setBackgroundColor(QColor(10, 20, 30));
    // A real colour replaces the stored transparent white and fills the view, sampled here at its
    // centre.
    EXPECT_EQ(render(view).pixelColor(5, 5), QColor(10, 20, 30));
}

TEST(View, ClickRunsTheActionOnlyWithBothActionAndLiveTarget) {
    ZVView view;
    view.resize(40, 20);
    int clicks = 0;
    ZVView *sender = nullptr;
    auto action = [&](ZVView *s) {
        ++clicks;
        sender = s;
    };

    // No action and no target yet, so this click must not count.
    QTest::mouseClick(&view, Qt::LeftButton);  // neither
    view.onClick(action, nullptr);             // action, no target
    QTest::mouseClick(&view, Qt::LeftButton);
    EXPECT_EQ(clicks, 0);

    // The target's lifetime gates the action: the view runs it only while the target object still
    // exists.
    auto target = std::make_unique<QObject>();
    view.onClick(action, target.get());
    QTest::mouseClick(&view, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    // The action receives the clicked view itself as its argument.
    EXPECT_EQ(sender, &view);
    // The space key counts as a click in the same way a mouse press does.
    QTest::keyClick(&view, Qt::Key_Space);  // keyboard users reach it too
    EXPECT_EQ(clicks, 2);

    // Destroying the target makes later clicks run nothing, although the action is still
    // registered.
    target.reset();  // the target went away
    QTest::mouseClick(&view, Qt::LeftButton);
    EXPECT_EQ(clicks, 2);
}

TEST(Button, DrawsOnlyWhatIsSet) {
    ZVButton button("Title");
    button.resize(80, 24);
    // With no border and no gradient set, nothing is painted, not even the title.
    EXPECT_TRUE(allTransparent(render(button)));

    button.setBorderColor(Qt::red);
    QImage img = render(button);
    // The left edge at mid-height carries the border, while a point inside the button stays
    // transparent because no fill is set yet.
    EXPECT_EQ(img.pixelColor(0, 12), QColor(Qt::red));
    EXPECT_EQ(qAlpha(img.pixel(40, 3)), 0);

    // Stop 0.0 is blue and stop 1.0 is green; the checks below show the gradient runs from the
    // bottom up.
    button.setGradient({{0.0, QColor(0, 0, 255)}, {1.0, QColor(0, 255, 0)}});
    img = render(button);
    // Near the bottom blue outweighs green, so the first stop sits at the bottom and the last stop
    // at the top.
    EXPECT_GT(img.pixelColor(40, 22).blue(), img.pixelColor(40, 22).green());  // first stop at the bottom
    EXPECT_GT(img.pixelColor(40, 2).green(), img.pixelColor(40, 2).blue());
}

class Alerts : public TemporaryHome {};

TEST_F(Alerts, ShowMessageOpensAWindowModalAlertWithOneOkAndReturnsAtOnce) {
    ZVBaseViewController screen;
    screen.show();
    QMessageBox *box = screen.showMessage("Title text", "More text");
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisible());  // open, and this call did not wait for it
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), "Title text");
    EXPECT_EQ(box->informativeText(), "More text");
    EXPECT_EQ(buttonTexts(box), QStringList{"OK"});

    // -2 matches no button index, so any index the callback reports can be told apart from "never
    // called".
    int pressed = -2;
    QMessageBox *ask =
        screen.showAlert(QMessageBox::Critical, "Sure?", "", {"OK", "Cancel"}, [&](int index) { pressed = index; });
    // Escape on a box with OK and Cancel reports index 1, the Cancel entry.
    QTest::keyClick(ask, Qt::Key_Escape);
    EXPECT_EQ(pressed, 1);
}

class MessageBox : public TemporaryHome {
protected:
    void SetUp() override {
        TemporaryHome::SetUp();
        owner.resize(400, 300);
        owner.show();
    }
    QWidget owner;
};

TEST_F(MessageBox, ButtonsRunTheirBlocksOnlyWhenSet) {
    // The two bools of showOver set whether OK and Cancel are shown; the OK block counts calls and
    // the cancel block is null.
    auto *box = new MessageBoxViewController(&owner);
    int ok = 0;
    int cancel = 0;
    box->showOver(
        &owner, "Update?", true, true, [&] { ++ok; }, nullptr);
    EXPECT_TRUE(box->okButton->isVisible());
    EXPECT_TRUE(box->cancelButton->isVisible());
    // A button without a block does nothing when clicked.
    box->cancelButton->click();  // no block: nothing
    box->okButton->click();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(cancel, 0);

    // A block that takes the box down (clearing the blocks) while it runs.
    box->showOver(
        &owner, "Erase?", true, true,
        [&] {
            // This block takes the box down while it is still running inside the OK click.
            ++ok;
            // hideBox clears both blocks, which the checks below confirm even though this block
            // was running at that moment.
            box->hideBox();
        },
        [&] { ++cancel; });
    box->okButton->click();
    EXPECT_EQ(ok, 2);
    EXPECT_FALSE(box->isShown());
    EXPECT_FALSE(box->onOkBlock);
    EXPECT_FALSE(box->onCancelBlock);
    // The cancel block was cleared by hideBox, so it no longer runs and cancel stays 0.
    box->cancelButton->click();
    EXPECT_EQ(cancel, 0);
}

TEST_F(MessageBox, CoversItsOwnerFollowsItsSizeAndShowsTheBusyIndicator) {
    // Created without a parent; showOver places it inside the owner.
    auto *box = new MessageBoxViewController;
    // Neither button is shown, both blocks are empty and the busy indicator is requested.
    box->showOver(&owner, "Updating the firmware...", false, false, {}, {}, /*busy=*/true);
    EXPECT_EQ(box->parentWidget(), &owner);
    EXPECT_EQ(box->geometry(), owner.rect());
    EXPECT_EQ(box->labelMessage->text(), "Updating the firmware...");
    EXPECT_FALSE(box->okButton->isVisible());
    EXPECT_FALSE(box->cancelButton->isVisible());
    EXPECT_TRUE(box->circularProgressIndicator->isVisible());
    EXPECT_TRUE(box->circularProgressIndicator->isAnimating());
    EXPECT_FALSE(box->progressIndicator->isVisible());

    owner.resize(520, 380);
    // Waiting for events lets the box see the owner's resize and match the owner's new rect.
    spin(20ms);
    EXPECT_EQ(box->geometry(), owner.rect());

    // hideBox also stops the busy indicator's animation and hides the indicator.
    box->hideBox();
    EXPECT_FALSE(box->isVisible());
    EXPECT_FALSE(box->circularProgressIndicator->isAnimating());
    EXPECT_FALSE(box->circularProgressIndicator->isVisible());
}
