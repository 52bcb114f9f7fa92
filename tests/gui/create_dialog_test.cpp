// The create dialog on a 4 GiB disk image: the proposal, the size rules of the slider and the
// two edits, Esc at the question, and the 5 MiB minimum at Create.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QSlider>
#include <QTest>

#include "app/create_session.h"
#include "dialogs/create_volume_dialog.h"
#include "disk/disk_identification.h"
#include "disk/disk_test_support.h"
#include "gui_test_support.h"
#include "log/scratch_dir.h"

namespace tessera {
namespace {

using test::Click;
using test::ModalScript;
using test::TestPort;
using test::TextOf;
using test::Type;

void TypeInto(QWidget* dialog, int number, const QString& text) {
    auto* edit = dialog->findChild<QLineEdit*>(QString::number(number));
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);  // typed key by key, as a user does
}

class CreateDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = dir_ / "usb4g.img";
        ASSERT_TRUE(test::MakeImage(image_, 4294967296ull));
        ::setenv("TESSERA_DISKS", (image_ + ",serial=GUI0001").c_str(), 1);
        ResetUsbDiskState();
    }
    void TearDown() override {
        ::unsetenv("TESSERA_DISKS");
        ResetUsbDiskState();
    }
    test::ScratchDir dir_;
    std::string image_;
};

TEST_F(CreateDialogTest, SizeRulesAndTheFiveMiBMinimum) {
    TestPort port;
    CreateSession session(port);
    CCreateVolumeContainerDlg dlg(session);
    int64_t total = 0, minimumShare = 0;
    ModalScript script;
    script
        .Then([&](QWidget* w) {
            total = session.sizes().total();
            minimumShare = session.sizes().minimumShare();
            // (4,294,967,296 - 44,596,736) / 1 MiB, split 80/20.
            EXPECT_EQ(TextOf(w, 1148), "4053");
            EXPECT_EQ(TextOf(w, 1147), "3242");
            EXPECT_EQ(TextOf(w, 1153), "811");
            auto* slider = w->findChild<QSlider*>("1146");
            EXPECT_EQ(slider->minimum(), 1);
            EXPECT_EQ(slider->maximum(), total - minimumShare);
            EXPECT_EQ(slider->value(), 3242);
            EXPECT_TRUE(w->findChild<QRadioButton*>("1155")->isChecked());

            // The thumb released below 5 goes to 5.
            slider->setSliderDown(true);
            slider->setValue(3);
            slider->setSliderDown(false);
            EXPECT_EQ(slider->value(), 5);
            EXPECT_EQ(TextOf(w, 1147), "5");
            EXPECT_EQ(TextOf(w, 1153), QString::number(total - 5));

            // A protected size above total - minimum share is cut to it.
            TypeInto(w, 1147, QString::number(total - 1));
            EXPECT_EQ(TextOf(w, 1147), QString::number(total - minimumShare));
            EXPECT_EQ(TextOf(w, 1153), QString::number(minimumShare));
            EXPECT_EQ(slider->value(), total - minimumShare);

            // A share at or above the total becomes 10.
            TypeInto(w, 1153, QString::number(total));
            EXPECT_EQ(TextOf(w, 1153), "10");
            EXPECT_EQ(TextOf(w, 1147), QString::number(total - 10));
            // The slider stops at its end: its range leaves room for the minimum share.
            EXPECT_EQ(slider->value(), std::min<int64_t>(total - 10, slider->maximum()));

            // A share of total - 3 leaves 3 MiB: allowed while typing, refused at Create.
            TypeInto(w, 1153, QString::number(total - 3));
            EXPECT_EQ(TextOf(w, 1147), "3");
            Click(w, 1);
        })
        // Esc at the question: nothing happens and the dialog stays.
        .Then([](QWidget* w) {
            EXPECT_STREQ(w->metaObject()->className(), "tessera::CConfirmationDlg");
            QTimer::singleShot(0, w, [w] { QTest::keyClick(w, Qt::Key_Escape); });
        })
        .Then([](QWidget* w) {
            EXPECT_STREQ(w->metaObject()->className(), "tessera::CCreateVolumeContainerDlg");
            Click(w, 1);
        })
        .Then([](QWidget* w) { Click(w, 1054); })
        .Then([](QWidget* w) {
            Type(w, 1094, "sixsix");
            Type(w, 1090, "sixsix");
            Click(w, 1);
        })
        .Then([](QWidget* w) { Click(w, 1020); })
        .Then([](QWidget* w) {
            // Still editing: nothing started.
            EXPECT_TRUE(w->findChild<QPushButton*>("1")->isEnabled());
            EXPECT_TRUE(w->findChild<QLineEdit*>("1147")->isEnabled());
            EXPECT_TRUE(w->findChild<QProgressBar*>("1151")->isHidden());
            Click(w, 2);
        });
    EXPECT_EQ(dlg.Run(), IDCANCEL);
    EXPECT_TRUE(script.Finished()) << script.SeenClasses();
    ASSERT_EQ(script.Seen().size(), 7u) << script.SeenClasses();
    EXPECT_EQ(script.Seen()[5].className, "tessera::CErrorDlg");
    EXPECT_EQ(script.Seen()[5].text, "保护区不能小于5M");
    EXPECT_FALSE(session.running());
}

}  // namespace
}  // namespace tessera
