/*
 * Builds a shell line from a name and a value and appends it to a file whose path comes from two
 * environment strings, each fetched at its first use and kept in a function-local static.
 */
#include "ZOKRunSync.h"

#include "ZOKBinary.h"
#include "ZOKEnvironment.h"
#include "ZOKFiles.h"
#include "ZOKMessage.h"
#include "ZOKProcess.h"

#include <mutex>

namespace ZOK {

std::string const& RunSync::GetEnvDetachSeed()
{
    static std::string const seed = getEnvAsString("ZOKRUN_DETACH_SEED");
    return seed;
}

std::string const& RunSync::GetPrwZntTmp()
{
    static std::string const folder = getEnvAsString("PRW_ZNT_TMP");
    return folder;
}

void RunSync::ExportForZNT(std::string const& name, std::string const& value)
{
    std::string const& folder = GetPrwZntTmp();
    std::string const& seed = GetEnvDetachSeed();
    if (folder.empty() || seed.empty())
        return;
    // Folder /tmp/x and seed 7 give /tmp/x/zokrun7.sh.
    std::string const path = folder + "/zokrun" + seed + ".sh";
    // One line per call, whole, whichever node of the process writes.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // Only value is quoted; name goes into the line as given.
    appendToFile(path.c_str(), Message("export " + name + "=" + quoteArgument(value) + "\n").AsBinary());
}

} // namespace ZOK
