// The SOFA drop zone with real measurement files: which drags it takes, what it
// shows after an import or a failure, the filters it leaves in use, and how its
// background import behaves when requests overlap or the panel goes away.

#include "PanelTestUtils.h"

#include "editor/OptionsPanel.h"
#include "editor/SofaDropZone.h"

#ifndef SFERAVOX_NCGEN
#define SFERAVOX_NCGEN "ncgen"
#endif
#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/SofaTestUtils.h"

#include <filesystem>

using namespace PanelTestUtils;

namespace
{
const juce::String emptyText = "DRAG-AND-DROP\n\nYour Custom SOFA\n\n";

// The zone's text after an import: the name, the line of figures and the warning
// about directions without a nearby measurement, if any.
juce::String loadedText(const juce::String& fileName, const juce::String& figures, const juce::String& warning = {})
{
    return "SOFA: " + fileName + "\n\n" + figures + "\n\n" + (warning.isEmpty() ? "" : warning + "\n\n");
}

const juce::String kemarFigures = juce::String::fromUTF8("710 measurements, 44100 Hz, 512 samples, elevation -40\u00b0 to 90\u00b0");
// tester.sofa has nothing below -51 degrees: the two lowest loudspeakers behind
// the listener are further than 30 degrees from every measurement, which only
// the classic design, sampling 32 fixed directions, has to say.
const juce::String testerFigures = juce::String::fromUTF8("1250 measurements, 48000 Hz, 256 samples, elevation -51\u00b0 to 90\u00b0");
const juce::String testerWarning = "no measurement near 2 of 32 directions";

// Drops `files` on the zone and waits for the import to finish.
void dropAndWait(SofaDropZone& zone, const juce::StringArray& files)
{
    zone.filesDropped(files, 100, 100);
    ASSERT_TRUE(pumpUntil([&] { return ! zone.isLoading(); }));
}

// Partitions of the filters in use: 1 for the built-in tables, 2 for a design from
// 512-tap responses at the processor's rate, 0 for an empty design.
int partitionsInUse(SferavoxProcessor& processor)
{
    settle(processor);
    return processor.getEngine().getPartitionCount();
}
} // namespace

//==============================================================================
TEST(DropZone, TakesADragWhoseFirstPathEndsInLowerCaseSofa)
{
    SferavoxProcessor processor;
    SofaDropZone zone(&processor);
    const struct
    {
        juce::StringArray files;
        bool interested;
    } cases[] = {
        { { "/home/a/subject.sofa", "/home/a/notes.txt" }, true },
        { { "/home/a/notes.txt", "/home/a/subject.sofa" }, false },
        { { "/home/a/subject.SOFA" }, false },
        { { "/home/a/subject.Sofa" }, false },
        { { "/home/a/subject.sofa.txt" }, false },
        { { "subject.sofa" }, true },
        { {}, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(zone.isInterestedInFileDrag(c.files), c.interested) << c.files.joinIntoString(" | ");
}

TEST(DropZone, HoverFrameIsAccentWhileAFileIsOverTheZone)
{
    SferavoxProcessor processor;
    SofaDropZone zone(&processor);
    zone.setBounds(0, 0, 230, 240);
    const juce::Colour backdrop = juce::Colours::black;

    // The frame's second pixel column is drawn only by the 2-pixel accent frame.
    auto frameAt = [&](int x) { return render(zone, backdrop).getPixelAt(x, 120); };
    EXPECT_EQ(frameAt(1), backdrop);
    const juce::Colour idle = frameAt(0);
    EXPECT_NEAR(idle.getRed(), 0x33, 2); // white at alpha 0.2 over black
    EXPECT_EQ(idle.getRed(), idle.getBlue());

    zone.fileDragEnter({ "/a/b.sofa" }, 10, 10);
    EXPECT_TRUE(zone.isFileHovering());
    for (int x : { 0, 1 })
    {
        const juce::Colour hover = frameAt(x);
        EXPECT_GT(hover.getBlue(), 150) << x;
        EXPECT_GT(hover.getBlue(), hover.getRed() + 60) << x;
    }

    zone.fileDragExit({ "/a/b.sofa" });
    EXPECT_FALSE(zone.isFileHovering());
    EXPECT_EQ(frameAt(0), idle);
    EXPECT_EQ(frameAt(1), backdrop);

    // The title band behind the panel's label.
    EXPECT_EQ(render(zone, backdrop).getPixelAt(100, 10), idle);
}

TEST(DropZone, ImportOfARealFileShowsItsFiguresAndSwitchesToCustomFilters)
{
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 44100.0);
    OptionsPanel panel(processor.get());
    panel.setVisible(true);
    SofaDropZone& zone = *panel.dropZone;
    EXPECT_EQ(zone.getDisplayText(), emptyText);
    ProcessorTestAccess::filterSetChanged(*processor) = false;

    zone.fileDragEnter({ sofaFile("MIT_KEMAR_normal_pinna.sofa") }, 5, 5);
    zone.filesDropped({ sofaFile("MIT_KEMAR_normal_pinna.sofa") }, 5, 5);
    EXPECT_FALSE(zone.isFileHovering());
    EXPECT_TRUE(zone.isLoading());
    EXPECT_TRUE(zone.getDisplayText().startsWith("Loading\n\nMIT_KEMAR_normal_pinna.sofa"));

    ASSERT_TRUE(pumpUntil([&] { return ! zone.isLoading(); }));
    EXPECT_EQ(zone.getDisplayText(), loadedText("MIT_KEMAR_normal_pinna.sofa", kemarFigures));
    EXPECT_EQ(processor->getSnapshot().hrirSource, (int) HrirSource::CustomSofa);
    EXPECT_TRUE(processor->getSnapshot().sofaLoaded);
    EXPECT_TRUE(ProcessorTestAccess::filterSetChanged(*processor).load());
    EXPECT_EQ(partitionsInUse(*processor), 2);

    panel.timerCallback();
    EXPECT_EQ(panel.comboBox_FilterType->getText(), "Custom SOFA");
    EXPECT_TRUE(panel.comboBox_FilterType->isItemEnabled(4));

    juce::Image snapshot = render(panel);
    writeSnapshot(snapshot, "options-panel-after-drop");
}

TEST(DropZone, OnlyTheFirstOfSeveralFilesIsImported)
{
    SofaTestUtils::TempDir folder;
    const std::string subject = folder.file("subject.sofa");
    std::filesystem::copy_file(sofaFile("tester.sofa").toStdString(), subject);
    std::ofstream(folder.file("notes.txt")) << "measured on a Tuesday\n";

    auto processor = ProcessorTestUtils::makePrepared(4, 2, 48000.0);
    SofaDropZone zone(processor.get());
    const juce::StringArray files{ juce::String(subject), juce::String(folder.file("notes.txt")) };
    ASSERT_TRUE(zone.isInterestedInFileDrag(files));
    dropAndWait(zone, files);

    EXPECT_EQ(processor->getSofaPresetName(), juce::String(subject));
    EXPECT_EQ(zone.getDisplayText(), loadedText("subject.sofa", testerFigures));
    processor->chooseCustomDesign((int) CustomDesign::classic);
    zone.refreshText();
    EXPECT_EQ(zone.getDisplayText(), loadedText("subject.sofa", testerFigures, testerWarning));

    juce::StringArray reversed = files;
    std::swap(reversed.getReference(0), reversed.getReference(1));
    EXPECT_FALSE(zone.isInterestedInFileDrag(reversed));
}

TEST(DropZone, AFailedImportWarnsWithThePathAndTheReasonAndKeepsBuiltInFilters)
{
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 44100.0);
    SofaDropZone zone(processor.get());

    // A set that reads but designs to nothing at 44.1 kHz is refused as well.
    SofaTestUtils::TempDir folder;
    SofaTestUtils::SofaCdl gigahertz;
    gigahertz.samplingRate = "1000000000";
    const std::string silent = folder.makeSofa("gigahertz", gigahertz.text());
    ASSERT_FALSE(silent.empty());

    // A good set first, so that each failure is seen to drop it.
    juce::StringArray files{ sofaFile("testfile.sofa"), sofaFile("no-such-file.sofa"), juce::String(silent) };
    for (const auto& entry : std::filesystem::directory_iterator(sofaFile("bad").toStdString()))
        files.add(juce::String(entry.path().string()));
    files.sort(false);

    for (const auto& path : files)
    {
        SCOPED_TRACE(path);
        dropAndWait(zone, { sofaFile("MIT_KEMAR_normal_pinna.sofa") });
        ASSERT_TRUE(processor->getSnapshot().sofaLoaded);

        dropAndWait(zone, { path });
        const juce::String reason = processor->getSofaLoadInfo().failureReason;
        EXPECT_TRUE(reason.isNotEmpty());
        EXPECT_EQ(zone.getDisplayText(), "Warning ! \n\n Could not load " + path + "\n\n" + reason + "\n\n");
        EXPECT_FALSE(processor->getSnapshot().sofaLoaded);
        EXPECT_EQ(processor->getSnapshot().hrirSource, (int) HrirSource::CustomSofa);
        EXPECT_EQ(partitionsInUse(*processor), 1);
        EXPECT_TRUE(stagedIs(*processor, 44100, BuiltInFilters::stellhornFirstOrder));
    }
    EXPECT_EQ(zone.getDisplayText().upToFirstOccurrenceOf("\n", false, false), "Warning ! ");
}

TEST(DropZone, LoadButtonImportsTheChosenFileAsADropDoes)
{
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 48000.0);
    OptionsPanel panel(processor.get());
    panel.setVisible(true);
    SofaDropZone& zone = *panel.dropZone;
    juce::TextButton& load = zone.getLoadButton();
    EXPECT_EQ(load.getButtonText(), juce::String::fromUTF8("Load\u2026"));
    EXPECT_TRUE(load.isVisible());
    EXPECT_TRUE(zone.getLocalBounds().contains(load.getBounds()));
    EXPECT_FALSE(load.getBoundsInParent().translated(zone.getX(), zone.getY()).intersects(panel.textButtonClear->getBounds()));

    // A cancelled dialog changes nothing.
    int asked = 0;
    juce::File answer;
    zone.chooseFileForTests = [&]
    {
        ++asked;
        return answer;
    };
    load.triggerClick();
    pump();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(zone.isLoading());
    EXPECT_EQ(zone.getDisplayText(), emptyText);

    answer = juce::File(sofaFile("FHK_HRIR_L2354.sofa"));
    load.triggerClick();
    ASSERT_TRUE(pumpUntil([&] { return asked == 2 && ! zone.isLoading(); }));
    EXPECT_EQ(zone.getDisplayText(),
              loadedText("FHK_HRIR_L2354.sofa",
                         juce::String::fromUTF8("2354 measurements, 48000 Hz, 128 samples, elevation -90\u00b0 to 90\u00b0")));
    EXPECT_EQ(processor->getSofaPresetName(), answer.getFullPathName());
    EXPECT_EQ(processor->getSnapshot().hrirSource, (int) HrirSource::CustomSofa);
    EXPECT_TRUE(processor->getSnapshot().sofaLoaded);
    writeSnapshot(render(panel), "options-panel-after-load-button");

    // A refused file shows the reason as a drop of it does.
    answer = juce::File(sofaFile("testfile.sofa"));
    load.triggerClick();
    ASSERT_TRUE(pumpUntil([&] { return asked == 3 && ! zone.isLoading(); }));
    EXPECT_EQ(zone.getDisplayText(),
              "Warning ! \n\n Could not load " + answer.getFullPathName() + "\n\nnot an HRTF set: its convention is GeneralFIR-E\n\n");
    EXPECT_FALSE(processor->getSnapshot().sofaLoaded);
    writeSnapshot(render(panel), "options-panel-refused-file");
}

TEST(DropZone, LongResponsesAreNotedAsCut)
{
    // Two measurements of N taps: enough for the reader, small enough to write.
    SofaTestUtils::TempDir folder;
    SferavoxProcessor processor;
    processor.chooseCustomDesign((int) CustomDesign::classic);
    SofaDropZone zone(&processor);
    const struct
    {
        int n;
        const char* note;
    } cases[] = { { 65536, " (cut to 51200)" }, { 51201, " (cut to 51200)" }, { 51200, "" }, { 300, "" } };
    for (const auto& c : cases)
    {
        SofaTestUtils::SofaCdl cdl;
        cdl.n = c.n;
        cdl.samplingRate = "96000";
        const std::string name = "long" + std::to_string(c.n);
        const std::string path = folder.makeSofa(name, cdl.text());
        ASSERT_FALSE(path.empty());

        ASSERT_EQ(processor.loadSofa(path), 0);
        zone.refreshText();
        // Both measurements 5 degrees up, 0 and 10 degrees round: near only three
        // of the loudspeakers, those ahead close to the horizon.
        const juce::String figures = "2 measurements, 96000 Hz, " + juce::String(c.n) + " samples" + c.note +
                                     juce::String::fromUTF8(", elevation 5\u00b0 to 5\u00b0");
        EXPECT_EQ(zone.getDisplayText(), loadedText(juce::String(name) + ".sofa", figures, "no measurement near 29 of 32 directions"));

        // The responses never fade, so the long ones hold a room, which the
        // magnitude-least-squares choice leaves to the classic design.
        processor.chooseCustomDesign((int) CustomDesign::magnitudeLs);
        zone.refreshText();
        EXPECT_EQ(zone.getDisplayText().contains("room responses: Classic design keeps them whole\n\n"), c.n > 1024) << c.n;
        processor.chooseCustomDesign((int) CustomDesign::classic);
    }
}

TEST(DropZone, ClearAndAnEmptyDropShowTheInvitationAndBuiltInFilters)
{
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 44100.0);
    OptionsPanel panel(processor.get());
    SofaDropZone& zone = *panel.dropZone;

    dropAndWait(zone, { sofaFile("MIT_KEMAR_normal_pinna.sofa") });
    ASSERT_EQ(partitionsInUse(*processor), 2);
    ProcessorTestAccess::filterSetChanged(*processor) = false;

    panel.textButtonClear->triggerClick();
    ASSERT_TRUE(pumpUntil([&] { return ProcessorTestAccess::filterSetChanged(*processor).load(); }));
    EXPECT_EQ(zone.getDisplayText(), emptyText);
    EXPECT_EQ(processor->getSofaPresetName(), "");
    EXPECT_FALSE(processor->getSnapshot().sofaLoaded);
    EXPECT_EQ(processor->getSnapshot().hrirSource, (int) HrirSource::BuiltIn);
    EXPECT_EQ(partitionsInUse(*processor), 1);

    // An empty drop list imports nothing: custom source, but nothing to design from.
    dropAndWait(zone, { sofaFile("MIT_KEMAR_normal_pinna.sofa") });
    dropAndWait(zone, {});
    EXPECT_EQ(zone.getDisplayText(), emptyText);
    EXPECT_EQ(processor->getSnapshot().hrirSource, (int) HrirSource::CustomSofa);
    EXPECT_EQ(partitionsInUse(*processor), 1);

    // Without a processor a drop changes nothing.
    SofaDropZone orphan(nullptr);
    orphan.filesDropped({ sofaFile("MIT_KEMAR_normal_pinna.sofa") }, 0, 0);
    EXPECT_FALSE(orphan.isLoading());
    EXPECT_EQ(orphan.getDisplayText(), "");
}

TEST(DropZone, OverlappingRequestsEndWithTheLastOne)
{
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 44100.0);
    SofaDropZone zone(processor.get());

    // Two drops in a row: the second wins, whether or not the first had started.
    zone.filesDropped({ sofaFile("CIPIC_subject_003_hrir_final.sofa") }, 0, 0);
    zone.filesDropped({ sofaFile("tester.sofa") }, 0, 0);
    EXPECT_TRUE(zone.getDisplayText().startsWith("Loading\n\ntester.sofa"));
    ASSERT_TRUE(pumpUntil([&] { return ! zone.isLoading(); }));
    EXPECT_EQ(zone.getDisplayText(), loadedText("tester.sofa", testerFigures));

    // A clear during an import follows it instead of racing it.
    zone.filesDropped({ sofaFile("CIPIC_subject_003_hrir_final.sofa") }, 0, 0);
    zone.clearSofa();
    EXPECT_TRUE(zone.isLoading());
    ASSERT_TRUE(pumpUntil([&] { return ! zone.isLoading(); }));
    EXPECT_EQ(zone.getDisplayText(), emptyText);
    EXPECT_EQ(processor->getSofaPresetName(), "");
    EXPECT_FALSE(processor->getSnapshot().sofaLoaded);
    EXPECT_EQ(processor->getSnapshot().hrirSource, (int) HrirSource::BuiltIn);
    EXPECT_EQ(partitionsInUse(*processor), 1);
}

TEST(DropZone, ClosingThePanelDuringAnImportLeavesTheProcessorConsistent)
{
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 44100.0);

    {
        // The import asked for completes; the refresh it posts finds no zone.
        auto panel = std::make_unique<OptionsPanel>(processor.get());
        panel->dropZone->filesDropped({ sofaFile("CIPIC_subject_003_hrir_final.sofa") }, 0, 0);
        panel.reset();
        pump(100);
        EXPECT_TRUE(processor->getSnapshot().sofaLoaded);
        EXPECT_EQ(processor->getSnapshot().hrirSource, (int) HrirSource::CustomSofa);
        EXPECT_TRUE(ProcessorTestAccess::filterSetChanged(*processor).load());
        EXPECT_EQ(processor->getSofaLoadInfo().numSamples, 200);
    }
    {
        // A clear asked for during the import is still carried out.
        auto panel = std::make_unique<OptionsPanel>(processor.get());
        panel->dropZone->filesDropped({ sofaFile("MIT_KEMAR_normal_pinna.sofa") }, 0, 0);
        panel->dropZone->clearSofa();
        panel.reset();
        pump(100);
        EXPECT_FALSE(processor->getSnapshot().sofaLoaded);
        EXPECT_EQ(processor->getSofaPresetName(), "");
        EXPECT_EQ(processor->getSnapshot().hrirSource, (int) HrirSource::BuiltIn);
        EXPECT_EQ(partitionsInUse(*processor), 1);
    }
}

TEST(DropZone, SaysDesigningWhileTheFiltersAreDesignedAndItsListChoosesTheDesign)
{
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 48000.0);
    OptionsPanel panel(processor.get());
    panel.setVisible(true);
    SofaDropZone& zone = *panel.dropZone;
    dropAndWait(zone, { sofaFile("FHK_HRIR_L2354.sofa") });
    EXPECT_FALSE(processor->getSnapshot().designingFilters);

    // While a design runs (on the zone's loader or the design worker) the zone
    // says so, with the file's name.
    ProcessorTestAccess::designingFilters(*processor) = true;
    zone.refreshText();
    EXPECT_EQ(zone.getDisplayText(), juce::String::fromUTF8("Designing\u2026\n\nFHK_HRIR_L2354.sofa\n\n"));
    ProcessorTestAccess::designingFilters(*processor) = false;
    zone.refreshText();
    EXPECT_TRUE(zone.getDisplayText().startsWith("SOFA: FHK_HRIR_L2354.sofa"));

    // Magnitude least squares by default; Classic from the list, and back.
    auto& list = zone.getDesignList();
    EXPECT_TRUE(list.isVisible());
    EXPECT_TRUE(zone.getLocalBounds().contains(list.getBounds()));
    EXPECT_EQ(list.getText(), "Magnitude LS");
    EXPECT_EQ(partitionsInUse(*processor), 1); // 512 taps at 48 kHz
    const int before = processor->getDiagnostics().backgroundSelections;
    list.setSelectedItemIndex(1, juce::sendNotificationSync);
    EXPECT_EQ(processor->getCustomDesignChoice(), (int) CustomDesign::classic);
    ASSERT_TRUE(pumpUntil([&] { return processor->getDiagnostics().backgroundSelections > before; }));

    // A choice made elsewhere (a restored state) shows at the next refresh.
    processor->chooseCustomDesign((int) CustomDesign::magnitudeLs);
    zone.refreshText();
    EXPECT_EQ(list.getText(), "Magnitude LS");
}

TEST(DropZone, NotesAGridTooSparseForTheInputOrder)
{
    // Twelve measurements on one ring carry a first-order fit at most.
    SofaTestUtils::TempDir folder;
    SofaTestUtils::SofaCdl cdl;
    cdl.m = 12;
    cdl.n = 64;
    const std::string path = folder.makeSofa("ring", cdl.text());
    ASSERT_FALSE(path.empty());

    // Third order, and the seventh on 64 channels.
    for (const auto& [inputs, order] : { std::pair{ 16, 2 }, std::pair{ 64, 6 } })
    {
        SCOPED_TRACE(inputs);
        auto processor = ProcessorTestUtils::makePrepared(inputs, 2, 48000.0);
        processor->chooseInputFormat(order);
        OptionsPanel panel(processor.get());
        SofaDropZone& zone = *panel.dropZone;
        dropAndWait(zone, { juce::String(path) });
        EXPECT_EQ(processor->getSofaLoadInfo().supportedOrder, 1);
        EXPECT_TRUE(zone.getDisplayText().contains("grid too sparse: fitted at order 1\n\n")) << zone.getDisplayText();

        // The classic design has no such limit.
        processor->chooseCustomDesign((int) CustomDesign::classic);
        zone.refreshText();
        EXPECT_FALSE(zone.getDisplayText().contains("grid too sparse"));
    }
}
