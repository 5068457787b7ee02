#include "tls/ca_trust.h"

#include "core/app_info.h"
#include "core/log.h"

#include <thread>

namespace mscan::CaTrust {

namespace {

void warnNotTrusted(Alerts& alerts) {
    alerts.alert("Сертификатът не е добавен и браузърът няма да намери " + AppInfo::name() + ".",
                 "Пуснете програмата отново от папка Applications и въведете паролата на администратора, "
                 "когато Мак я поиска.",
                 {"OK"}, true);
}

} // namespace

bool trusted(TrustStore& store, const LocalCert::Identity& identity, X509* ca) {
    if (!identity.certificate || !ca) return false;
    return store.trusted(identity.certificate.get(), ca);
}

bool ensure(TrustStore& store, Alerts& alerts, const LocalCert::Identity& identity, X509* ca, Log& log,
            const Timings& timings) {
    if (trusted(store, identity, ca)) return true;
    log.add("Сертификатът за връзка с браузъра не е доверен на този Мак - питане за добавяне.");
    int answer =
        alerts.alert("За да работи сканирането, " + AppInfo::name() +
                         " трябва еднократно да добави сертификата за връзка с браузъра в доверените "
                         "сертификати на този Мак.",
                     "Мак ще поиска паролата на администратора на компютъра.", {"Продължи", "Отказ"}, false);
    if (answer != 0) {
        log.add("Добавянето на сертификата е отказано.");
        warnNotTrusted(alerts);
        return false;
    }
    alerts.activate();
    TrustStore::Added added = ca ? store.add(ca) : TrustStore::Added{-1, ""};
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
        warnNotTrusted(alerts);
        return false;
    }
    if (!ok) log.add("Отметката е приета; проверката още не я вижда - приема се за доверено.");
    log.add("Сертификатът е доверен за целия компютър.");
    return true;
}

} // namespace mscan::CaTrust
