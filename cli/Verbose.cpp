#include "Verbose.h"

#include "Json.h"

#include <QString>

namespace quorvex::cli {

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void Verbose::Line(const std::string &text) const
{
    if (err_)
        *err_ << "quorvex-cli: " << TextSafe(text) << "\n";
}

TOnLogEvent Verbose::LogSink() const
{
    if (!err_)
        return {};
    return [err = err_](const std::u16string &line) { *err << QString::fromStdU16String(line).toStdString() << "\n"; };
}

}  // namespace quorvex::cli
