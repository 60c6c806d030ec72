/*
 * Gathers the distinct forms, then their distinct rates, by linear search, so the first occurrence
 * of each sets its place.
 */
#include "upnp/asked_forms.h"

#include <algorithm>

std::vector<StreamForm> AskedStreamForms(const ProgramSettings& settings) {
    // The global form is put in unconditionally, so neither this list nor the rates made from it
    // can be empty.
    std::vector<StreamForm> forms{settings.FormFor(std::nullopt)};
    for (std::size_t i = 0; i < settings.sections.size(); ++i) {
        const StreamForm form = settings.FormFor(i);
        if (std::find(forms.begin(), forms.end(), form) == forms.end()) {
            forms.push_back(form);
        }
    }
    return forms;
}

std::vector<std::uint32_t> AskedStreamRates(const ProgramSettings& settings) {
    std::vector<std::uint32_t> rates;
    for (const StreamForm& form : AskedStreamForms(settings)) {
        if (std::find(rates.begin(), rates.end(), form.rate) == rates.end()) {
            rates.push_back(form.rate);
        }
    }
    const auto standard = std::find(rates.begin(), rates.end(), kDefaultStreamForm.rate);
    if (standard != rates.end()) {
        // Only the default moves: A, B, default, C becomes default, A, B, C.
        std::rotate(rates.begin(), standard, standard + 1);
    }
    return rates;
}
