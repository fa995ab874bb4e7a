// The options panel's headphone correction (its texts, the load failure shown, the
// bypass reaching the processor) and the plot of the correction's response.

#include "PanelTestUtils.h"
#include "PixelTestUtils.h"

#include "editor/HeadphoneResponsePlot.h"
#include "editor/OptionsPanel.h"
#include "sofa/SofaHeadphones.h"

#include <cmath>
#include <complex>

using namespace PanelTestUtils;

namespace
{
// The audio cookbook's peaking filter: its biquad and |H| in dB from the transfer function.
HeadphoneEqualisation::Biquad peaking(double f0, double gainDb, double q, double rate)
{
    const double a = std::pow(10.0, gainDb / 40.0), w = 2.0 * M_PI * f0 / rate, alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha / a;
    return { (1.0 + alpha * a) / a0, -2.0 * std::cos(w) / a0, (1.0 - alpha * a) / a0, -2.0 * std::cos(w) / a0, (1.0 - alpha / a) / a0 };
}

double peakingDb(double f0, double gainDb, double q, double rate, double f)
{
    const double a = std::pow(10.0, gainDb / 40.0), w0 = 2.0 * M_PI * f0 / rate, alpha = std::sin(w0) / (2.0 * q);
    const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / rate);
    const auto h = (1.0 + alpha * a - 2.0 * std::cos(w0) * z + (1.0 - alpha * a) * z * z) /
                   (1.0 + alpha / a - 2.0 * std::cos(w0) * z + (1.0 - alpha / a) * z * z);
    return 20.0 * std::log10(std::abs(h));
}

// Whether a pixel of the colour lies within 2 px above or below (x, y).
bool curvePasses(const juce::Image& image, float x, float y, juce::uint32 colour)
{
    for (int dy = -2; dy <= 2; ++dy)
        if (pixeltest::sameColour(image.getPixelAt(juce::roundToInt(x), juce::roundToInt(y) + dy), juce::Colour(colour), 60))
            return true;
    return false;
}

juce::File writeFile(const juce::File& folder, const char* name, const std::string& bytes)
{
    const auto file = folder.getChildFile(name);
    file.replaceWithData(bytes.data(), bytes.size());
    return file;
}
} // namespace

TEST(HeadphoneResponsePlot, EachEarsCurveFollowsItsResponseOnALogAxis)
{
    HeadphoneResponsePlot plot;
    plot.setSize(212, 118);
    EXPECT_FALSE(plot.hasCurves());

    // The left ear a +9 dB peak at 1 kHz, the right a flat -6.02 dB (half the amplitude).
    HeadphoneEqualisation eq;
    eq.sampleRate = 48000.0;
    eq.biquads[0] = { peaking(1000.0, 9.0, 1.0, 48000.0) };
    eq.fir[1] = { 0.5f };
    plot.setEqualisation(eq);
    ASSERT_TRUE(plot.hasCurves());
    EXPECT_EQ(plot.getRange(), 12.0); // the next 6 dB step above the peak

    // A decade is the same width everywhere.
    EXPECT_NEAR(plot.xForFrequency(200.0) - plot.xForFrequency(20.0), plot.xForFrequency(20000.0) - plot.xForFrequency(2000.0), 1e-3);
    EXPECT_NEAR(plot.xForFrequency(20000.0), 211.0f, 1e-3);
    EXPECT_LT(plot.yForDb(12.0), plot.yForDb(0.0));

    const auto image = PanelTestUtils::render(plot);
    pixeltest::save(image, "headphone-response-plot");
    for (const double f : { 40.0, 300.0, 700.0, 1000.0, 1500.0, 5000.0, 15000.0 })
    {
        SCOPED_TRACE(f);
        EXPECT_TRUE(curvePasses(image, plot.xForFrequency(f), plot.yForDb(peakingDb(1000.0, 9.0, 1.0, 48000.0, f)),
                                HeadphoneResponsePlot::leftColour));
        EXPECT_TRUE(curvePasses(image, plot.xForFrequency(f), plot.yForDb(20.0 * std::log10(0.5)), HeadphoneResponsePlot::rightColour));
    }
    // Nothing is drawn where neither ear goes.
    EXPECT_FALSE(curvePasses(image, plot.xForFrequency(1000.0), plot.yForDb(-10.0), HeadphoneResponsePlot::leftColour));
    EXPECT_FALSE(curvePasses(image, plot.xForFrequency(1000.0), plot.yForDb(-10.0), HeadphoneResponsePlot::rightColour));

    plot.setEqualisation({});
    EXPECT_FALSE(plot.hasCurves());
}

TEST(OptionPanel, HeadphonesShowTheCorrectionAndReachTheProcessor)
{
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    OptionsPanel panel(processor.get());
    panel.setVisible(true);
    EXPECT_EQ(panel.headphonesArea->getParentComponent(), nullptr);
    panel.textButtonHeadphones->triggerClick();
    pump(20);
    ASSERT_EQ(panel.headphonesArea->getParentComponent(), &panel);
    EXPECT_EQ(panel.headphonesArea->getBounds(), OptionsPanel::headphonesFrame);
    EXPECT_TRUE(OptionsPanel::sofaFrame.contains(OptionsPanel::headphonesFrame));
    // Its controls lie inside it and clear of one another.
    auto* area = panel.headphonesArea.get();
    for (auto* a : area->getChildren())
    {
        EXPECT_TRUE(area->getLocalBounds().contains(a->getBounds())) << a->getName();
        for (auto* b : area->getChildren())
            if (a != b)
            {
                EXPECT_FALSE(a->getBounds().intersects(b->getBounds())) << a->getName() << " " << b->getName();
            }
    }
    EXPECT_EQ(panel.textButtonHeadphonesNone->getButtonText(), "None");
    EXPECT_EQ(panel.textButtonHeadphonesLoad->getButtonText(), juce::String::fromUTF8("Load\u2026"));
    EXPECT_EQ(panel.label_HeadphonesName->getText(), "None");
    EXPECT_EQ(panel.label_HeadphonesNote->getText(), "");
    EXPECT_FALSE(panel.headphonesPlot->hasCurves());

    const juce::TemporaryFile folderFile;
    const auto folder = folderFile.getFile();
    ASSERT_TRUE(folder.createDirectory());
    const auto preset = writeFile(folder, "Studio Cans.txt", "Preamp: 0 dB\nFilter 1: ON PK Fc 1000 Hz Gain 6 dB Q 1.41\n");
    panel.loadHeadphonesFrom(preset);
    EXPECT_TRUE(processor->getHeadphoneCorrectionInfo().loaded);
    EXPECT_EQ(panel.label_HeadphonesName->getText(), "Studio Cans");
    EXPECT_EQ(panel.label_HeadphonesNote->getText(), "The output is lowered by 6.0 dB so the correction cannot clip.");
    EXPECT_TRUE(panel.headphonesPlot->hasCurves());
    writeSnapshot(render(panel), "options-panel-headphones");
    // The note's two lines fit its width.
    const auto& note = *panel.label_HeadphonesNote;
    EXPECT_LE(note.getFont().getStringWidthFloat(note.getText()), 2.0f * (float) note.getWidth() - 20.0f);

    // A file that cannot be used: its reason shows, the correction stays.
    const auto bad = writeFile(folder, "bad.txt", "Preamp: 0 dB\nFilter 1: ON PK Fc banana Hz Gain 6 dB Q 1\n");
    HeadphoneCorrection ignored;
    const auto reason = juce::String::fromUTF8(SofaHeadphones::importFile(bad.getFullPathName().toStdString(), ignored).c_str());
    ASSERT_NE(reason, "");
    panel.loadHeadphonesFrom(bad);
    EXPECT_EQ(panel.label_HeadphonesNote->getText(), "Not loaded: " + reason);
    EXPECT_EQ(panel.label_HeadphonesNote->getTooltip(), "Not loaded: " + reason);
    EXPECT_EQ(panel.label_HeadphonesName->getText(), "Studio Cans");
    EXPECT_TRUE(panel.headphonesPlot->hasCurves());
    writeSnapshot(render(panel), "options-panel-headphones-failed");
    // A chooser dismissed changes nothing.
    panel.loadHeadphonesFrom(juce::File());
    EXPECT_EQ(panel.label_HeadphonesName->getText(), "Studio Cans");

    // Bypass goes to the processor, and the panel follows the processor.
    panel.toggleHeadphonesBypass->triggerClick();
    pump(20);
    EXPECT_TRUE(processor->isHeadphoneCorrectionBypassed());
    processor->setHeadphoneCorrectionBypassed(false);
    panel.timerCallback();
    EXPECT_FALSE(panel.toggleHeadphonesBypass->getToggleState());

    // None takes the correction away.
    panel.textButtonHeadphonesNone->triggerClick();
    pump(20);
    EXPECT_FALSE(processor->getHeadphoneCorrectionInfo().loaded);
    EXPECT_EQ(panel.label_HeadphonesName->getText(), "None");
    EXPECT_EQ(panel.label_HeadphonesNote->getText(), "");
    EXPECT_FALSE(panel.headphonesPlot->hasCurves());

    panel.textButtonHeadphones->triggerClick();
    pump(20);
    EXPECT_EQ(panel.headphonesArea->getParentComponent(), nullptr);
    folder.deleteRecursively();
}
