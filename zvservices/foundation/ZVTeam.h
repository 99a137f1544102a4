#pragma once
// A team of the cloud and its members.

#include "zvservices/foundation/ZVUser.h"

#include <QList>
#include <QString>

namespace zvservices {

struct ZVTeam {
    QString name;
    QList<ZVUser> members;

    friend bool operator==(const ZVTeam &, const ZVTeam &) = default;
};

}  // namespace zvservices
