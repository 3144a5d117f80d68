// Makes "C" the numeric locale of the calling thread for the scope's lifetime, so numbers are
// read and written with a "." whatever the process locale is. Other threads are not touched.
#pragma once

#include <clocale>
#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace JSON {

class CNumericLocale {
public:
    // The "C" numeric locale itself, made once for the process, for the *_l functions; null
    // when it cannot be made.
    static locale_t Shared()
    {
        static locale_t const c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
        return c;
    }

    CNumericLocale()
        : c_(newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0))),
          previous_(c_ ? uselocale(c_) : static_cast<locale_t>(0))
    {
    }
    ~CNumericLocale()
    {
        if (c_) {
            uselocale(previous_);
            freelocale(c_);
        }
    }
    CNumericLocale(CNumericLocale const&) = delete;
    CNumericLocale& operator=(CNumericLocale const&) = delete;

private:
    locale_t c_;
    locale_t previous_;
};

} // namespace JSON
