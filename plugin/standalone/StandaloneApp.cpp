// The Standalone application: the framework's plug-in window, with a command line
// of its own. --version and --help are answered on standard output and the app
// quits before it opens any window, so they work without a display.
//
// Threads: everything here runs on the message thread, as the framework calls it.
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <cstdio>

namespace
{
const char* const standaloneUsage = R"(Usage: sferavox-hd [options]

Opens the Sferavox HD window: the plug-in on the computer's audio devices (JACK
or ALSA), chosen with the window's Options button.

Options:
  -h, --help          this text
  --version           print the version and exit
)";

class SferavoxStandaloneApp : public juce::JUCEApplication
{
public:
    SferavoxStandaloneApp()
    {
        // Where the framework's own Standalone keeps its settings, so that they
        // are found again: ~/.config/Sferavox HD.settings.
        juce::PropertiesFile::Options options;
        options.applicationName = getApplicationName();
        options.filenameSuffix = ".settings";
        options.folderName = "~/.config";
        appProperties.setStorageParameters(options);
    }

    // Also the JACK client's and the window's name.
    const juce::String getApplicationName() override { return JucePlugin_Name; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted(const juce::String&) override {}

    void initialise(const juce::String&) override
    {
        const auto arguments = getCommandLineParameterArray();
        for (const auto& argument : arguments)
        {
            if (argument == "--version")
                return answer("sferavox-hd " JucePlugin_VersionString "\n", 0);
            if (argument == "-h" || argument == "--help")
                return answer(standaloneUsage, 0);
        }
        if (! arguments.isEmpty())
        {
            const auto message = "sferavox-hd: unknown option " + arguments[0] + "\nTry 'sferavox-hd --help'.\n";
            return answer(message.toRawUTF8(), 2, stderr);
        }

        mainWindow = std::make_unique<juce::StandaloneFilterWindow>(
            getApplicationName(), juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId),
            appProperties.getUserSettings(), false);
        mainWindow->setVisible(true);
    }

    void shutdown() override
    {
        mainWindow = nullptr;
        appProperties.saveIfNeeded();
    }

    void systemRequestedQuit() override
    {
        if (mainWindow != nullptr)
            mainWindow->pluginHolder->savePluginState();

        // A dialog still open gets the chance to close first.
        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
        {
            juce::Timer::callAfterDelay(100,
                                        []
                                        {
                                            if (auto* app = juce::JUCEApplicationBase::getInstance())
                                                app->systemRequestedQuit();
                                        });
        }
        else
        {
            quit();
        }
    }

private:
    void answer(const char* text, int exitCode, std::FILE* stream = stdout)
    {
        std::fputs(text, stream);
        std::fflush(stream);
        setApplicationReturnValue(exitCode);
        quit();
    }

    juce::ApplicationProperties appProperties;
    std::unique_ptr<juce::StandaloneFilterWindow> mainWindow;
};
} // namespace

// The framework's Standalone wrapper starts the application this returns.
juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new SferavoxStandaloneApp();
}
