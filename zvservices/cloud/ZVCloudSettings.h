#pragma once
// The cloud client's build settings from "zvconfig.h". The network time host is open to an
// override from the environment, so that tests and emulated runs can point it at a local mock:
//   ZV_TIME_HOST_URL  host whose "Date" header gives network time (it keeps to the address rule
//                     as every request does: a plain-http host of another machine is not asked,
//                     and requests are signed with the clock)
// (The API address comes from the "Server Url" setting, whose default ZV_SERVER_URL replaces;
// see ZVPreferencesManager.) Nothing else of the cloud client reads the environment. The API
// key and shared secret are build settings only.

#include <QByteArray>
#include <QString>

namespace zvservices {

class ZVCloudSettings {
public:
    static QString timeHostUrl();
    static QByteArray apiKey();
    static QByteArray apiSecret();
};

}  // namespace zvservices
