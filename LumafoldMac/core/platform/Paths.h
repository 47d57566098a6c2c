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

} // namespace Paths
