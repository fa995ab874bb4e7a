#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class SferavoxProcessor;
struct SofaLoadInfo;

// The area of the options panel that takes a SOFA file dragged from the file
// manager or picked with its "Load…" button, imports it as the custom HRTF and
// tells what was imported: a line of figures about the set, a warning when it
// leaves directions of the decoder without a nearby measurement, or the reason
// a file was refused. While the set's filters are designed it says
// "Designing…". A list on its bottom line chooses how custom sets are designed
// (magnitude least squares or classic).
//
// Threads:
//  - Every public operation runs on the message thread, and so does the file
//    chooser's callback (the chooser is launched asynchronously, as hosts need).
//  - A drop or a chosen file hands the file read and the filter design to the
//    zone's own loader thread, so that a large file freezes neither the window
//    nor the audio. When the work is done the loader asks the message thread to
//    refresh the text; that request is ignored if the zone has gone meanwhile.
//  - Requests do not pile up: a newer one replaces one still waiting. The
//    destructor waits for the work in progress and the one waiting request (at
//    most two reads and designs): they act on the processor, which a detached
//    thread could outlive.
class SofaDropZone : public juce::Component, public juce::FileDragAndDropTarget, public juce::SettableTooltipClient
{
public:
    explicit SofaDropZone(SferavoxProcessor* processorToUse);
    ~SofaDropZone() override;

    void paint(juce::Graphics& g) override;

    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void fileDragEnter(const juce::StringArray& files, int x, int y) override;
    void fileDragExit(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;
    void resized() override;

    // Imports the file at `path` as a drop of it would.
    void loadFile(const juce::String& path);

    // Asks for a SOFA file (what the "Load…" button does) and imports it.
    void chooseFile();

    // When set, chooseFile takes its answer instead of showing the dialog; a
    // non-existent juce::File stands for a cancelled dialog.
    std::function<juce::File()> chooseFileForTests;

    // Rebuilds the text from the processor and repaints.
    void refreshText();

    // Drops the imported set and returns to the built-in filters. While an import
    // is under way the clear follows it, so that the last request wins.
    void clearSofa();

    // True from a drop until its import has finished.
    bool isLoading() const noexcept { return loading; }

    const juce::String& getDisplayText() const noexcept { return displayText; }
    juce::TextButton& getLoadButton() noexcept { return loadButton; }
    juce::ComboBox& getDesignList() noexcept { return designList; }
    bool isChoosingFile() const noexcept { return chooser != nullptr; }

    // One line about an imported set, e.g.
    // "2354 measurements, 48000 Hz, 128 samples, elevation -64° to 90°".
    static juce::String describeSet(const SofaLoadInfo& info);
    bool isFileHovering() const noexcept { return fileHovering; }

private:
    class Loader;

    void loadFinished(int generation);

    SferavoxProcessor* processor = nullptr;
    juce::TextButton loadButton;
    juce::ComboBox designList;                  // item index = the processor's custom design choice
    std::unique_ptr<juce::FileChooser> chooser; // while its dialog is open
    juce::String displayText;
    bool fileHovering = false;
    bool loading = false;
    juce::String loadingFileName;
    int latestGeneration = 0; // of the newest request given to the loader
    std::unique_ptr<Loader> loader;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SofaDropZone)
};
