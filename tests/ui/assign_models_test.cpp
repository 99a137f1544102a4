// The assignment screen's pieces without an engine: the athletes' search as a table, the drag
// data that carries a user id, and the modules table that takes drops onto rows only and only
// ids a module can keep.
#include "tests/ui/DeviceScreensTestSupport.h"
#include "tests/ui/UiTestSupport.h"

#include "zvservices/ui/ZVAssignDeviceTableModel.h"
#include "zvservices/ui/ZVAthleteFilter.h"
#include "zvservices/ui/ZVAthleteTableModel.h"
#include "zvservices/ui/ZVUserDragData.h"

#include <QMimeData>

#include <memory>

using namespace zvservices;
using namespace zvtest;

namespace {

// Joins first and last name with one space, the form the expected lists use.
QStringList names(const QList<ZVUser> &users) {
    QStringList out;
    for (const ZVUser &u : users)
        out << u.firstName + " " + u.lastName;
    return out;
}

}  // namespace

// Each case pairs a search with the athletes kept, in the team's order. Matching folds case and
// accents and looks for the text inside the first or the last name: "ller" finds a last name, "n"
// keeps three athletes, and "casey coach" finds nothing, because first and last name are not
// searched as one string.
TEST(AthleteFilter, CaseAndAccentsAsATable) {
    const QList<ZVUser> team = {makeAthlete(1, "José", "Álvarez"), makeAthlete(2, "Anna", "Müller"),
                                makeAthlete(3, "Zoë", "Ng"), makeAthlete(4, "casey", "COACH"),
                                makeAthlete(5, "Björn", "Øster")};
    const struct {
        const char *search;
        QStringList expected;
    } cases[] = {
        {"", {"José Álvarez", "Anna Müller", "Zoë Ng", "casey COACH", "Björn Øster"}},
        {"jose", {"José Álvarez"}},
        {"JOSÉ", {"José Álvarez"}},
        {"alv", {"José Álvarez"}},
        {"mul", {"Anna Müller"}},
        {"MÜL", {"Anna Müller"}},
        {"ller", {"Anna Müller"}},
        {"zoe", {"Zoë Ng"}},
        {"Coach", {"casey COACH"}},
        {"n", {"Anna Müller", "Zoë Ng", "Björn Øster"}},
        {"casey coach", {}},
        {"x", {}},
    };
    // The literals hold UTF-8 bytes, so both search and names go through fromUtf8.
    for (const auto &c : cases)
        EXPECT_EQ(names(ZVAthleteFilter::apply(team, QString::fromUtf8(c.search))), c.expected) << c.search;
    // Decomposed input (an accent typed as a combining mark) folds like the composed one.
    EXPECT_EQ(ZVAthleteFilter::foldForSearch(QString::fromUtf8("Jose\u0301")), "jose");
}

// The id travels only under the custom MIME type: plain text with the same digits, a payload that
// is not all digits, and a null pointer all give nullopt.
TEST(UserDragData, CarriesTheIdAndOnlyAssignableIdsPass) {
    std::unique_ptr<QMimeData> data(ZVUserDragData::make(4242));
    EXPECT_EQ(data->formats(), QStringList({"application/x-zvservices-user-id"}));
    EXPECT_EQ(ZVUserDragData::userId(data.get()), 4242);
    QMimeData text;
    text.setText("4242");
    EXPECT_EQ(ZVUserDragData::userId(&text), std::nullopt);
    QMimeData garbage;
    garbage.setData("application/x-zvservices-user-id", "12ab");
    EXPECT_EQ(ZVUserDragData::userId(&garbage), std::nullopt);
    EXPECT_EQ(ZVUserDragData::userId(nullptr), std::nullopt);

    // Assignable ids run from 0 to 0xFFFFFFFE; 0xFFFFFFFF, every value above 32 bits and negative
    // values are refused.
    const struct {
        qint64 id;
        bool assignable;
    } ids[] = {
        {0, true},  {1, true}, {0xFFFFFFFE, true}, {0xFFFFFFFF, false}, {0x100000000, false}, {0x100000007, false},
        {-1, false}};
    for (const auto &c : ids)
        EXPECT_EQ(ZVUserDragData::isAssignableToModule(c.id), c.assignable) << c.id;
}

// Athlete rows show "first last", can be dragged but not dropped onto, and a row without an
// identifier yields no payload at all.
TEST(AthleteTableModel, DragsCarryTheRowsUserId) {
    ZVAthleteTableModel model;
    ZVUser noId = makeAthlete(0, "No", "Id");
    // Removes the identifier, so the second row has no id, not id 0.
    noId.identifier.reset();
    model.setAthletes({makeAthlete(11, "Ada", "Byron"), noId});
    EXPECT_EQ(model.index(0, 0).data().toString(), "Ada Byron");
    EXPECT_TRUE(model.flags(model.index(0, 0)) & Qt::ItemIsDragEnabled);
    EXPECT_FALSE(model.flags(model.index(0, 0)) & Qt::ItemIsDropEnabled);
    std::unique_ptr<QMimeData> data(model.mimeData({model.index(0, 0)}));
    ASSERT_TRUE(data);
    EXPECT_EQ(ZVUserDragData::userId(data.get()), 11);
    EXPECT_EQ(model.mimeData({model.index(1, 0)}), nullptr);
}

// Rows are given B first, then A. The resolver turns an id into "user N" and no id into "Unknown";
// the drop handler records each drop it receives and accepts it.
class AssignDeviceModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        model.setRows({{"ZV-B", 11}, {"ZV-A", std::nullopt}});
        model.setNameResolver(
            [](std::optional<uint64_t> id) { return id ? QStringLiteral("user %1").arg(*id) : "Unknown"; });
        model.setDropHandler([this](const QString &serial, qint64 id) {
            drops.emplace_back(serial, id);
            return true;
        });
    }
    // Checks that canDropMimeData and dropMimeData agree in every case, so the drag feedback never
    // promises a drop that is then refused.
    bool drop(const QMimeData *data, int row, const QModelIndex &parent) {
        const bool can = model.canDropMimeData(data, Qt::CopyAction, row, -1, parent);
        const bool done = model.dropMimeData(data, Qt::CopyAction, row, -1, parent);
        EXPECT_EQ(can, done);
        return done;
    }

    ZVAssignDeviceTableModel model;
    std::vector<std::pair<QString, qint64>> drops;
};

// The rows are shown sorted by serial, so row 0 is ZV-A even though it was given second.
TEST_F(AssignDeviceModelTest, RowsByDropOnlyOntoRows) {
    EXPECT_EQ(model.index(0, 0).data().toString(), "ZV-A");
    EXPECT_EQ(model.index(0, ZVAssignDeviceTableModel::ColumnUser).data().toString(), "Unknown");
    EXPECT_EQ(model.index(1, ZVAssignDeviceTableModel::ColumnUser).data().toString(), "user 11");
    EXPECT_FALSE(model.flags(model.index(0, 0)) & Qt::ItemIsDragEnabled);

    std::unique_ptr<QMimeData> data(ZVUserDragData::make(77));
    EXPECT_FALSE(drop(data.get(), 1, QModelIndex()));   // between the two rows
    EXPECT_FALSE(drop(data.get(), 2, QModelIndex()));   // below the last one
    EXPECT_FALSE(drop(data.get(), -1, QModelIndex()));  // onto the empty area
    // A drop on another column of row 1 still goes to that row's module, ZV-B.
    EXPECT_TRUE(drop(data.get(), -1, model.index(1, ZVAssignDeviceTableModel::ColumnUser)));
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0], std::make_pair(QString("ZV-B"), qint64(77)));
}

// Each id outside the range, and a text payload, is refused before the handler is called.
TEST_F(AssignDeviceModelTest, IdsAModuleCannotKeepAreRefused) {
    for (qint64 id : {qint64(0xFFFFFFFF), qint64(0x100000000) + 77, qint64(-5)}) {
        std::unique_ptr<QMimeData> data(ZVUserDragData::make(id));
        EXPECT_FALSE(drop(data.get(), -1, model.index(0, 0))) << id;
    }
    QMimeData text;
    text.setText("77");
    EXPECT_FALSE(drop(&text, -1, model.index(0, 0)));
    EXPECT_TRUE(drops.empty());
}

// The payload holds the user id, not a row, so a shorter athlete list and re-listed modules still
// assign athlete 6; after sorting, ZV-B is row 0 of the new rows.
TEST_F(AssignDeviceModelTest, AListChangedMidDragAssignsTheDraggedUser) {
    ZVAthleteTableModel athletes;
    athletes.setAthletes({makeAthlete(5, "Ada", "Byron"), makeAthlete(6, "Ben", "Carter")});
    std::unique_ptr<QMimeData> data(athletes.mimeData({athletes.index(1, 0)}));
    // The list is filtered and the modules re-listed while the drag goes on.
    athletes.setAthletes({makeAthlete(5, "Ada", "Byron")});
    model.setRows({{"ZV-C", std::nullopt}, {"ZV-B", 11}});
    EXPECT_TRUE(drop(data.get(), -1, model.index(0, 0)));
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0], std::make_pair(QString("ZV-B"), qint64(6)));
}

// Marks and users are found by serial. A marked serial with no row is ignored, setUserId on it
// returns false, and a user set on a row is shown through the resolver.
TEST_F(AssignDeviceModelTest, MarksAndUserUpdatesBySerial) {
    model.setAssigning({"ZV-B", "ZV-gone"});
    EXPECT_FALSE(model.index(0, 0).data(ZVAssignDeviceTableModel::AssigningRole).toBool());
    EXPECT_TRUE(model.index(1, 0).data(ZVAssignDeviceTableModel::AssigningRole).toBool());
    EXPECT_TRUE(model.setUserId("ZV-A", 9));
    EXPECT_FALSE(model.setUserId("ZV-gone", 9));
    EXPECT_EQ(model.index(0, ZVAssignDeviceTableModel::ColumnUser).data().toString(), "user 9");
}
