#include "tls/ca_trust.h"

#include "core/app_info.h"
#include "core/log.h"

#include <thread>

namespace mscan::CaTrust {

namespace {

using Trust = TrustStore::Trust;
using Browsers = TrustStore::Browsers;

const std::string declinedInfo = "Пуснете програмата отново от папка Applications и въведете паролата на "
                                 "администратора, когато системата я поиска.";

// What the user is told when no browser took the CA; `info` says why, or what to do.
void warnNotTrusted(Alerts& alerts, const std::string& info) {
    alerts.alert("Сертификатът не е добавен и браузърът няма да намери " + AppInfo::name() + ".", info,
                 {"OK"}, true);
}

// "A", "A и B", "A, B и C".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " и " : ", ";
        text += names[i];
    }
    return text;
}

// What the user is told once the browsers hold the CA: that the machine's store did not take it,
// when it was asked just now and did not; and which open browsers must start again to see it.
void tellWhatHappened(Alerts& alerts, const TrustStore::Added& added) {
    const std::string restart = listed(added.restart);
    if (added.status != 0 && !added.systemStore) {
        std::string info = "Само другите програми на системата няма да му се доверяват, защото системното "
                           "хранилище не е променено.";
        if (!restart.empty())
            info += " Затворете и отворете отново " + restart +
                    ": отворен браузър вижда сертификата едва след като бъде пуснат отново.";
        alerts.alert("Сертификатът е добавен в браузърите и те ще намират " + AppInfo::name() + ".", info,
                     {"OK"}, false);
    } else if (!restart.empty()) {
        alerts.alert("Затворете и отворете отново " + restart + ".",
                     "Сертификатът е добавен, но отворен браузър го вижда едва след като бъде пуснат отново.",
                     {"OK"}, false);
    }
}

Trust trustOf(TrustStore& store, const LocalCert::Identity& identity, X509* ca) {
    if (!identity.certificate || !ca) return Trust::untrusted;
    return store.trust(identity.certificate.get(), ca);
}

} // namespace

bool trusted(TrustStore& store, const LocalCert::Identity& identity, X509* ca) {
    return trustOf(store, identity, ca) == Trust::trusted;
}

bool ensure(TrustStore& store, Alerts& alerts, const LocalCert::Identity& identity, X509* ca, Log& log,
            const Timings& timings) {
    const Trust before = trustOf(store, identity, ca);
    if (before == Trust::trusted) return true;
    // A database the agreed CA never went into (a new Firefox profile, a browser's first run)
    // needs no password and no new answer.
    const bool asked = before == Trust::untrusted;
    if (asked) {
        log.add("Сертификатът за връзка с браузъра не е доверен на този компютър - питане за добавяне.");
        int answer = alerts.alert("За да работи сканирането, " + AppInfo::name() +
                                      " трябва еднократно да добави сертификата за връзка с браузъра в "
                                      "доверените сертификати на този компютър.",
                                  "Системата ще поиска паролата на администратора на компютъра.",
                                  {"Продължи", "Отказ"}, false);
        if (answer != 0) {
            log.add("Добавянето на сертификата е отказано.");
            warnNotTrusted(alerts, declinedInfo);
            return false;
        }
        alerts.activate();
    } else {
        log.add(
            "Сертификатът за връзка с браузъра липсва в нова база данни на браузър - добавя се без питане.");
    }
    TrustStore::Added added = ca ? store.add(ca) : TrustStore::Added{-1, "", Browsers::none, false, {}};
    if (added.status != 0) {
        log.add("Отметката \"доверено\" не е сложена, код " + std::to_string(added.status) + ": " +
                added.text);
    }
    bool ok = trusted(store, identity, ca);
    // A change the store took may take a moment to show in the evaluation.
    for (int looks = 0; added.status == 0 && !ok && looks < timings.rechecks; ++looks) {
        std::this_thread::sleep_for(timings.pause);
        ok = trusted(store, identity, ca);
    }
    if (!ok && added.status != 0) {
        log.add("Сертификатът още не е доверен.");
        // Unasked, a database that would not take the CA is only logged: the user already had the
        // answer when they agreed, and is not stopped at every start for it.
        if (!asked) return false;
        if (added.browsers == Browsers::none) {
            warnNotTrusted(alerts, added.text);
        } else {
            alerts.alert("Сертификатът не е добавен във всички браузъри.", added.text, {"OK"}, true);
        }
        return false;
    }
    if (!ok) log.add("Отметката е приета; проверката още не я вижда - приема се за доверено.");
    log.add(added.systemStore ? "Сертификатът е доверен за целия компютър."
                              : "Сертификатът е доверен в браузърите, но не и в системното хранилище.");
    tellWhatHappened(alerts, added);
    return true;
}

} // namespace mscan::CaTrust
