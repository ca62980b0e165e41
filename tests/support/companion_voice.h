#pragma once
// Voice-like audio, defined at every instant so that it can be sampled at the output's and at the
// microphone's rate alike: a gliding pitch with harmonics under syllable envelopes, and a breathy
// part made of many partials with random phases, all below 6 kHz. Stands for the companion's
// voice wherever an echo of it is studied.

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace brivane::test {

class CompanionVoice {
public:
    explicit CompanionVoice(unsigned seed);

    [[nodiscard]] double at(double t) const;
    [[nodiscard]] std::vector<double> sampled(double seconds, int rate) const;
    // PCM16 mono at `rate`.
    [[nodiscard]] std::string pcm(double seconds, int rate) const;

private:
    std::array<std::pair<double, double>, 40> m_breath {};
};

} // namespace brivane::test
