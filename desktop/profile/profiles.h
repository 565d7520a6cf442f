#pragma once

#include <QString>

#include <vector>

namespace tandrel::desktop {

// One registry entry. An empty record stands for no such profile.
struct Profile {
  QString id;    // folder name under <root>/profiles; never changes
  QString name;  // shown to the operator; unique without regard to case
};

namespace profiles {

bool initialize(const QString& requested, QString* error = nullptr);
bool ready();
std::vector<Profile> all();
QString activeId();
Profile active();
Profile byId(const QString& id);
bool exists(const QString& id);
QString callsignOf(const QString& id);
QString idFromName(const QString& name);
bool activate(const QString& id, QString* error = nullptr);
QString create(const QString& name, QString* error = nullptr);
QString duplicate(const QString& sourceId, const QString& name, QString* error = nullptr);
bool rename(const QString& id, const QString& newName, QString* error = nullptr);
bool remove(const QString& id, QString* error = nullptr);
void releaseLock();
// The active profile's lock file, gone with its folder while the program
// ran, taken again (the folder made again first): a second program started
// on the profile refuses again. False, with why, when it could not be.
bool retakeLockIfGone(QString* error = nullptr);

// Test seams: how long the registry lock is waited for, and a hook run
// between giving up the old profile lock and taking it back in a refused
// switch (where another process can take it).
void setRegistryLockWaitForTesting(int milliseconds);
void setBeforeRetakeHookForTesting(void (*hook)());
// Forgets everything in memory and releases the lock, as a fresh process.
void resetForTesting();

}  // namespace profiles

}  // namespace tandrel::desktop
