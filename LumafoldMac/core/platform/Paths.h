#pragma once

#include <QString>

// Locations under the user's home folder. Everything derives from $HOME, so a test that points
// HOME at a temporary folder moves all of them.
namespace Paths {

QString home();

// ~/Library/Application Support/Lumafold
QString applicationSupport();

// ~/Library/Application Support/Lumafold/memory.sqlite
QString memoryDatabase();

// Makes `folder` exist as a folder that only its owner may enter. Transcripts, questions and the
// cloud's copy of them live in the application-support folder, so whoever creates it or a folder
// in it goes through here: every folder made on the way is 0700 whatever the umask, and an
// existing one of this user's with rights for others loses them: `folder` itself, and when it lies
// in the application-support folder every folder from there down to it. Folders of another owner
// are left as they are. Throws PlatformError when a folder cannot be made or tightened.
void makePrivateFolder(const QString &folder);

} // namespace Paths
