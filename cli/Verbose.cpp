/*
 * Measures elapsed time and writes diagnostic lines, staying silent when the stream pointer is
 * null.
 */
#include "Verbose.h"

#include "Json.h"

#include <QString>

namespace quorvex::cli {

long long MillisecondsSince(Clock::time_point aStart)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - aStart).count();
}

void Verbose::Line(const std::string &aText) const
{
    if (FErr)
        *FErr << "quorvex-cli: " << TextSafe(aText) << "\n";
}

TOnLogEvent Verbose::LogSink() const
{
    if (!FErr)
        return {};
    // Captures the stream pointer, not this, so the sink may outlive the Verbose but not the
    // stream.
    return
        [lErr = FErr](const std::u16string &aLine) { *lErr << QString::fromStdU16String(aLine).toStdString() << "\n"; };
}

}  // namespace quorvex::cli
