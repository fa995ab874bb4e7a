/*
 * Imports a SOFA file on a background thread and shows the state of the processor's custom set as
 * text. A drop, the file dialog and direct calls all meet in loadFile, which numbers the request
 * and hands it to the loader thread; that thread calls the processor and posts loadFinished back
 * to the message thread. The fields of the zone itself are touched on the message thread alone,
 * while the one waiting request is shared under a lock. What is displayed is rebuilt from a
 * processor snapshot by refreshText, and paint just draws the stored result.
 */
#include "editor/SofaDropZone.h"

#include "editor/Palette.h"
#include "processor/SferavoxProcessor.h"

#include <optional>

//==============================================================================
// Runs imports and clears one after the other on a thread of its own. Only the
// newest waiting request is kept.
class SofaDropZone::Loader : private juce::Thread
{
public:
    Loader(SferavoxProcessor& processorToUse, SofaDropZone& ownerToUse)
        : juce::Thread("sofaLoader"), processor(processorToUse), owner(&ownerToUse)
    {
    }

    // Carries out the waiting request too, so that what a drop or a clear does
    // never depends on how soon the window closes after it.
    ~Loader() override
    {
        // The exit flag must be set before the notify: a sleeping thread then wakes, finds nothing
        // waiting and sees the flag. The wait has no time limit, since run works on members of
        // this object until it returns.
        signalThreadShouldExit();
        notify();
        waitForThreadToExit(-1);
    }

    // Overwrites a request that has not been taken yet, so its generation never reaches
    // loadFinished. The request is stored before the thread is started or notified, so that the
    // thread finds it on its next pass.
    void request(const juce::String& path, HrirSource source, int generation)
    {
        {
            const juce::ScopedLock sl(lock);
            pending = Request{ path, source, generation };
        }
        if (! isThreadRunning())
            startThread();
        notify();
    }

private:
    // A load carries a path and CustomSofa; a clear carries an empty path and BuiltIn.
    struct Request
    {
        juce::String path;
        HrirSource source;
        int generation;
    };

    void run() override
    {
        for (;;)
        {
            std::optional<Request> next;
            {
                const juce::ScopedLock sl(lock);
                // The swap takes the request and leaves pending empty in one step. The lock is
                // released before the slow import, so request never blocks the message thread for
                // the length of a read.
                next.swap(pending);
            }

            if (! next.has_value())
            {
                // The exit flag is looked at only when nothing is waiting; testing it earlier
                // would drop the last request.
                if (threadShouldExit())
                    return;
                // A notify that arrives between the swap and this wait is not lost: the thread's
                // event stays signalled and the wait returns at once. A leftover signal merely
                // costs one more empty pass.
                wait(-1);
                continue;
            }

            processor.loadSofaAndChooseSource(next->path, next->source);

            juce::MessageManager::callAsync(
                [target = owner, generation = next->generation]
                {
                    // Looked up on the message thread, where components are deleted, so the zone
                    // cannot vanish between this test and the call.
                    if (auto* zone = target.getComponent())
                        zone->loadFinished(generation);
                });
        }
    }

    SferavoxProcessor& processor;
    const juce::Component::SafePointer<SofaDropZone> owner;
    // Guards pending and nothing else.
    juce::CriticalSection lock;
    std::optional<Request> pending;

    JUCE_DECLARE_NON_COPYABLE(Loader)
};

//==============================================================================
SofaDropZone::SofaDropZone(SferavoxProcessor* processorToUse)
    : processor(processorToUse), loadButton("textButtonLoad", TRANS("Choose a SOFA file"))
{
    loadButton.setButtonText(juce::String::fromUTF8("Load\xe2\x80\xa6"));
    loadButton.setConnectedEdges(juce::Button::ConnectedOnLeft | juce::Button::ConnectedOnRight | juce::Button::ConnectedOnTop |
                                 juce::Button::ConnectedOnBottom);
    loadButton.setColour(juce::TextButton::buttonColourId, juce::Colour(Palette::buttonShade));
    loadButton.setColour(juce::TextButton::buttonOnColourId, juce::Colour(Palette::clear));
    loadButton.setColour(juce::TextButton::textColourOffId, juce::Colour(Palette::text));
    loadButton.setColour(juce::TextButton::textColourOnId, juce::Colour(Palette::text));
    loadButton.onClick = [this] { chooseFile(); };
    loadButton.setTooltip(TRANS("Choose a SOFA file to render with its HRTFs"));
    loadButton.setMouseCursor(juce::MouseCursor::PointingHandCursor);
    loadButton.setEnabled(processor != nullptr);
    addAndMakeVisible(loadButton);

    designList.addItem(TRANS("Magnitude LS"), 1);
    designList.addItem(TRANS("Classic"), 2);
    designList.setTooltip(TRANS("How a custom SOFA set becomes decoder filters: magnitude least squares over all "
                                "measurements, or the classic 32 virtual loudspeakers"));
    designList.setMouseCursor(juce::MouseCursor::PointingHandCursor);
    designList.setEnabled(processor != nullptr);
    if (processor != nullptr)
        designList.setSelectedItemIndex(processor->getCustomDesignChoice(), juce::dontSendNotification);
    designList.onChange = [this]
    {
        // The index is -1 when no item is selected, which is not a design choice.
        if (processor != nullptr && designList.getSelectedItemIndex() >= 0)
            processor->chooseCustomDesign(designList.getSelectedItemIndex());
    };
    addAndMakeVisible(designList);
    refreshText();
}

SofaDropZone::~SofaDropZone()
{
    // Waits for the import in progress: it works on the processor, which outlives
    // the zone but not necessarily a detached thread.
    loader.reset();
}

//==============================================================================
bool SofaDropZone::isInterestedInFileDrag(const juce::StringArray& files)
{
    // Only the first file decides, and it is also the only one filesDropped loads. An empty list
    // gives an empty string and is refused.
    return files[0].endsWith(".sofa");
}

void SofaDropZone::fileDragEnter(const juce::StringArray&, int, int)
{
    fileHovering = true;
    repaint();
}

void SofaDropZone::fileDragExit(const juce::StringArray&)
{
    fileHovering = false;
    repaint();
}

void SofaDropZone::resized()
{
    // Beside the panel's "Clear" button, on the zone's bottom line.
    loadButton.setBounds(55, getHeight() - 27, 50, 16);
    designList.setBounds(112, getHeight() - 28, 108, 18);
}

void SofaDropZone::filesDropped(const juce::StringArray& files, int, int)
{
    loadFile(files[0]);
}

void SofaDropZone::chooseFile()
{
    // A chooser that still exists means its dialog is open, so a second click does nothing.
    if (processor == nullptr || chooser != nullptr)
        return;

    if (chooseFileForTests)
    {
        const juce::File file = chooseFileForTests();
        if (file != juce::File())
            loadFile(file.getFullPathName());
        return;
    }

    chooser = std::make_unique<juce::FileChooser>(TRANS("Choose a SOFA file"), juce::File(), "*.sofa");
    chooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                         [target = juce::Component::SafePointer<SofaDropZone>(this)](const juce::FileChooser& dialog)
                         {
                             // The zone may have been deleted while the dialog was open.
                             if (target == nullptr)
                                 return;
                             const juce::File file = dialog.getResult();
                             if (file != juce::File())
                                 target->loadFile(file.getFullPathName());
                             target->chooser.reset(); // after the last use of `dialog`, which it owns
                         });
}

void SofaDropZone::loadFile(const juce::String& path)
{
    if (processor == nullptr)
        return;

    // Created at the first load, so a zone that never imports has no thread.
    if (loader == nullptr)
        loader = std::make_unique<Loader>(*processor, *this);

    loading = true;
    loadingFileName = juce::File::createFileWithoutCheckingPath(path).getFileName();
    loader->request(path, HrirSource::CustomSofa, ++latestGeneration);

    // A drop ends the hover too, so the highlighted frame goes with it.
    fileHovering = false;
    refreshText();
}

void SofaDropZone::clearSofa()
{
    if (processor == nullptr)
        return;

    // Clearing directly here would let the running import finish afterwards and bring its set
    // back. The loader exists whenever loading is true, because loadFile creates it first.
    if (loading)
    {
        loader->request({}, HrirSource::BuiltIn, ++latestGeneration);
        return;
    }

    processor->clearCustomSofa();
    refreshText();
}

void SofaDropZone::loadFinished(int generation)
{
    // Only the newest request ends the loading state. If load 1 is running when a clear is queued
    // as 2, loadFinished(1) leaves loading true and loadFinished(2) resets it.
    if (generation == latestGeneration)
        loading = false;
    refreshText();
}

//==============================================================================
void SofaDropZone::refreshText()
{
    if (processor == nullptr)
        return;

    const auto view = processor->getSnapshot();
    const juce::String& name = view.sofaPresetName;
    // The selection is left alone while the user has the list open. Updating it without
    // notification keeps onChange from sending the processor's own value back as a new choice.
    if (! designList.isPopupActive())
        designList.setSelectedItemIndex(view.customDesign, juce::dontSendNotification);

    // Tested before loading because both can be true during an import. Without an import the file
    // name comes from the snapshot instead.
    if (view.designingFilters)
    {
        // Reading is over; the filters of the set are being designed.
        displayText = juce::String::fromUTF8("Designing\xe2\x80\xa6") + "\n\n" +
                      (loading ? loadingFileName : juce::File::createFileWithoutCheckingPath(name).getFileName()) + "\n\n";
    }
    else if (loading)
    {
        // The processor's name and numbers change during the read, so they are
        // not shown until it is over.
        displayText = TRANS("Loading") + "\n\n" + loadingFileName + "\n\n";
    }
    else if (name.isEmpty())
    {
        displayText = TRANS("DRAG-AND-DROP") + "\n\n" + TRANS("Your Custom SOFA") + "\n\n";
    }
    else if (view.sofaLoaded)
    {
        const SofaLoadInfo& info = view.sofaLoadInfo;
        displayText = TRANS("SOFA: ") + juce::File::createFileWithoutCheckingPath(name).getFileName() + "\n\n";
        displayText << describeSet(info) << "\n\n";
        // inputOrderInUse counts from zero: a value of 2 means order 3, so a set that supports
        // order 2 gets the sparse-grid line. A supportedOrder of 0 produces no line.
        const int order = view.inputOrderInUse + 1;
        const bool magnitudeLsChosen = view.customDesign == (int) CustomDesign::magnitudeLs;
        const bool magnitudeLs = magnitudeLsChosen && ! info.roomResponses; // what the set is designed with
        if (magnitudeLsChosen && info.roomResponses)
            displayText << TRANS("room responses: Classic design keeps them whole") << "\n\n";
        if (magnitudeLs && info.supportedOrder > 0 && info.supportedOrder < order)
            displayText << TRANS("grid too sparse: fitted at order <n>").replace("<n>", juce::String(info.supportedOrder)) << "\n\n";
        // Only the classic design samples the set at 32 fixed directions.
        if (! magnitudeLs && info.uncoveredDirections > 0)
            displayText << TRANS("no measurement near <n> of 32 directions").replace("<n>", juce::String(info.uncoveredDirections))
                        << "\n\n";
    }
    else
    {
        displayText = TRANS("Warning ! \n\n Could not load ") + name + "\n\n";
        const juce::String& reason = view.sofaLoadInfo.failureReason;
        if (reason.isNotEmpty())
            displayText << TRANS(reason) << "\n\n";
    }

    repaint();
}

juce::String SofaDropZone::describeSet(const SofaLoadInfo& info)
{
    // Rounds to whole degrees, so -63.6 is shown as -64°.
    const auto degrees = [](float value) { return juce::String(juce::roundToInt(value)) + juce::String::fromUTF8("\xc2\xb0"); };
    juce::String line;
    line << info.numMeasurements << " " << TRANS("measurements") << ", " << info.sampleRate << " Hz, " << info.numSamples << " "
         << TRANS("samples");
    // The number in the text is written out rather than taken from maxFilterLength, so the two
    // have to be changed together.
    if (info.numSamples > DecoderFilters::maxFilterLength)
        line << " (cut to 51200)";
    line << ", " << TRANS("elevation") << " " << degrees(info.lowestElevation) << " " << TRANS("to") << " "
         << degrees(info.highestElevation);
    return line;
}

void SofaDropZone::paint(juce::Graphics& g)
{
    g.setColour(juce::Colour(Palette::frame));
    // The title band ends at y = 29, and the text area below starts at 30.
    g.fillRect(1, 1, getWidth() - 2, 28);

    if (fileHovering)
    {
        g.setColour(juce::Colour(Palette::accent));
        g.drawRect(getLocalBounds().toFloat(), 2.0f);
    }
    else
    {
        g.setColour(juce::Colour(Palette::frame));
        g.drawRect(getLocalBounds().toFloat(), 1.0f);
    }

    g.setColour(juce::Colour(Palette::dropZoneText));
    g.setFont(juce::Font(14.0f, juce::Font::plain));
    // Between the title band and the buttons; a long line wraps.
    g.drawFittedText(displayText, getLocalBounds().withTrimmedTop(30).withTrimmedBottom(34).reduced(20, 0),
                     juce::Justification::centredLeft, 12, 0.0f);
}
