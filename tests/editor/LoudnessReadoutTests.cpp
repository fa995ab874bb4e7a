// The loudness readout: its texts for known values, the reset reaching the
// processor, and its place in the window beside the other controls.
#include "DisplayTestUtils.h"
#include "PanelTestUtils.h"

#include "editor/LoudnessReadout.h"
#include "editor/SferavoxEditor.h"

#include <cmath>
#include <limits>

using namespace PanelTestUtils;

namespace
{
const float inf = std::numeric_limits<float>::infinity();
const juce::String dash = juce::String::fromUTF8("\xe2\x80\x93");

// First-order input at a level that plays well above the gate.
void playTone(SferavoxProcessor& processor, double seconds, float amplitude = 0.5f)
{
    const int n = (int) (seconds * 48000.0);
    std::vector<std::vector<float>> in(4, std::vector<float>((size_t) n, 0.0f));
    for (int i = 0; i < n; ++i)
        in[0][(size_t) i] = amplitude * (float) std::sin(2.0 * 3.14159265358979323846 * 1000.0 * i / 48000.0);
    ProcessorTestUtils::runBlocks(processor, in, { 512 });
}
} // namespace

TEST(LoudnessReadoutText, KnownValuesAndNoValue)
{
    struct Case
    {
        float value;
        const char* text;
    };
    const Case cases[] = {
        { -23.0f, "-23.0" }, { -22.96f, "-23.0" }, { -0.04f, "0.0" },  { 0.0f, "0.0" },    { 1.26f, "+1.3" }, { -99.94f, "-99.9" },
        { -99.96f, "-100" }, { -105.4f, "-105" },  { 700.2f, "+700" }, { 1.0e6f, ">999" }, { inf, ">999" },   { -1.0e6f, "<-999" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoudnessReadout::formatLevel(c.value), juce::String(c.text)) << c.value;
    EXPECT_EQ(LoudnessReadout::formatLevel(-inf), dash);
    EXPECT_EQ(LoudnessReadout::formatLevel(std::numeric_limits<float>::quiet_NaN()), dash);
    EXPECT_EQ(LoudnessReadout::noValueText(), dash);
}

TEST(LoudnessReadoutText, ShowsTheSnapshotsValuesWithUnits)
{
    ProcessorSnapshot snapshot;
    int resets = 0;
    LoudnessReadout readout(snapshot, [&] { ++resets; });
    readout.setBounds(LoudnessReadout::boundsInWindow().withZeroOrigin());

    // A fresh snapshot has no values.
    EXPECT_EQ(readout.getShortTermLabel().getText(), dash + " LUFS");
    EXPECT_EQ(readout.getIntegratedLabel().getText(), dash + " LUFS");
    EXPECT_EQ(readout.getTruePeakLabel().getText(), dash + " dBTP");

    snapshot.momentaryLufs = -10.0f; // not shown
    snapshot.shortTermLufs = -18.04f;
    snapshot.integratedLufs = -23.0f;
    snapshot.maxTruePeakDbtp = 0.4f;
    readout.refresh();
    EXPECT_EQ(readout.getShortTermLabel().getText(), "-18.0 LUFS");
    EXPECT_EQ(readout.getIntegratedLabel().getText(), "-23.0 LUFS");
    EXPECT_EQ(readout.getTruePeakLabel().getText(), "+0.4 dBTP");

    // Integrated below the gate so far: a dash while the others have values.
    snapshot.integratedLufs = -inf;
    readout.refresh();
    EXPECT_EQ(readout.getIntegratedLabel().getText(), dash + " LUFS");
    EXPECT_EQ(readout.getShortTermLabel().getText(), "-18.0 LUFS");

    click(readout.getResetButton());
    EXPECT_EQ(resets, 1);
    pixeltest::snapshot(readout, "loudness-readout");
}

TEST(LoudnessReadoutText, TheWidestTextsFitTheirLabels)
{
    ProcessorSnapshot snapshot;
    LoudnessReadout readout(snapshot, [] {});
    readout.setBounds(LoudnessReadout::boundsInWindow().withZeroOrigin());
    for (float value : { -88.8f, -105.0f, -999.0f, -1.0e6f })
    {
        snapshot.shortTermLufs = snapshot.integratedLufs = snapshot.maxTruePeakDbtp = value;
        readout.refresh();
        for (auto* label : { &readout.getShortTermLabel(), &readout.getIntegratedLabel(), &readout.getTruePeakLabel() })
        {
            const auto& font = label->getFont();
            EXPECT_LE(font.getStringWidthFloat(label->getText()), (float) label->getWidth()) << label->getText();
            EXPECT_LE(font.getHeight(), (float) label->getHeight());
        }
    }
}

// The window's readout over a real processor.
TEST(LoudnessReadoutWindow, ShowsTheOutputAndItsResetReachesTheProcessor)
{
    auto processor = ProcessorTestUtils::makePrepared(4, 2);
    SferavoxEditor editor(*processor);
    auto& readout = *editor.loudnessReadout;
    editor.timerCallback();
    EXPECT_EQ(readout.getIntegratedLabel().getText(), dash + " LUFS");

    playTone(*processor, 4.0);
    editor.timerCallback();
    const auto shown = processor->getSnapshot();
    ASSERT_TRUE(std::isfinite(shown.integratedLufs));
    EXPECT_EQ(readout.getIntegratedLabel().getText(), LoudnessReadout::formatLevel(shown.integratedLufs) + " LUFS");
    EXPECT_EQ(readout.getShortTermLabel().getText(), LoudnessReadout::formatLevel(shown.shortTermLufs) + " LUFS");
    EXPECT_EQ(readout.getTruePeakLabel().getText(), LoudnessReadout::formatLevel(shown.maxTruePeakDbtp) + " dBTP");
    pixeltest::snapshot(editor, "window-with-loudness");

    click(readout.getResetButton());
    // At once in the processor, at the next tick in the window.
    const auto afterReset = processor->getSnapshot();
    EXPECT_EQ(afterReset.integratedLufs, -inf);
    EXPECT_EQ(afterReset.maxTruePeakDbtp, -inf);
    editor.timerCallback();
    EXPECT_EQ(readout.getIntegratedLabel().getText(), dash + " LUFS");
    EXPECT_EQ(readout.getTruePeakLabel().getText(), dash + " dBTP");

    // The measurement goes on from the reset: a quieter tone reads quieter.
    playTone(*processor, 4.0, 0.05f);
    editor.timerCallback();
    EXPECT_NEAR(processor->getSnapshot().integratedLufs, shown.integratedLufs - 20.0f, 0.5f);
}

TEST(LoudnessReadoutWindow, SitsInTheHeaderClearOfEveryOtherControl)
{
    auto processor = ProcessorTestUtils::makePrepared(16, 2);
    SferavoxEditor editor(*processor);
    editor.setTopLeftPosition(40, 40);
    editor.addToDesktop(0);
    editor.setVisible(true);
    const auto& readout = *editor.loudnessReadout;

    // Every state of the window: the head view, the goniometer, the options panel.
    for (int state = 0; state < 3; ++state)
    {
        SCOPED_TRACE(state);
        if (state == 1)
        {
            editor.viewMode = 1;
            editor.applyViewMode();
        }
        if (state == 2)
            click(*editor.engrenage);
        editor.timerCallback();

        EXPECT_TRUE(readout.isShowing());
        EXPECT_TRUE(editor.getLocalBounds().contains(readout.getBounds()));
        for (auto* child : editor.getChildren())
        {
            // The about panel's close button covers the whole window on purpose.
            if (child == &readout || child == editor.closeButton.get() || ! child->isVisible())
                continue;
            EXPECT_FALSE(child->getBounds().intersects(readout.getBounds())) << child->getName() << " at " << child->getBounds().toString();
        }
        // Its own parts side by side inside it.
        const auto parts = readout.getChildren();
        for (int a = 0; a < parts.size(); ++a)
        {
            EXPECT_TRUE(readout.getLocalBounds().contains(parts[a]->getBounds()));
            for (int b = a + 1; b < parts.size(); ++b)
                EXPECT_FALSE(parts[a]->getBounds().intersects(parts[b]->getBounds())) << a << " and " << b;
        }
    }
    pixeltest::snapshot(editor, "window-with-loudness-options");
}

TEST(LoudnessReadoutWindow, TheAboutPanelsCloseButtonCoversIt)
{
    auto processor = ProcessorTestUtils::makePrepared(4, 2);
    SferavoxEditor editor(*processor);
    const auto& children = editor.getChildren();
    // Later children are in front: the close button takes the click while it shows.
    EXPECT_GT(children.indexOf(editor.closeButton.get()), children.indexOf(editor.loudnessReadout.get()));
}
