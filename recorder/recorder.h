#pragma once
// The recorder window. "开始录音" writes a blank wave header into a chosen
// file and records into it through the media player; "播放录音" plays a
// chosen wave file; "停止操作" stops either, saving a recording into its file.
// The window lives for the whole run and is shown modally; closing it only
// hides it, so a recording or playback goes on and the buttons, the player
// and the two globals below keep their state.
#include "media/mediadevice.h"
#include "runtime/dialogs.h"

#include <QDialog>
#include <memory>

class QLabel;
class QStatusBar;
class QToolButton;

namespace Ui
{
class Trcform;
}

// The path confirmed in the most recent save or open dialog of the window.
extern QString WaveFileName;
// "1" once a file was confirmed for recording, "2" once one was for playing.
extern QString RecMode;

class Trcform final : public QDialog
{
    Q_OBJECT
public:
    explicit Trcform(QWidget *parent = nullptr);
    // For tests: the window drives the given device instead of the sound card.
    explicit Trcform(std::unique_ptr<orlavo::MediaDevice> player, QWidget *parent = nullptr);
    ~Trcform() override;

    // Makes fileName hold exactly the 44-byte header of an empty PCM wave
    // file; a failure to create, write or close it raises EInOutError.
    static void CreateWav(quint16 channels, quint16 bitsPerSample, qint32 sampleRate,
                          const QString &fileName);

    orlavo::MediaDevice &MediaPlayer1() { return *m_mediaPlayer1; }
    orlavo::FileDialog &SaveDialog1() { return m_saveDialog1; }
    orlavo::FileDialog &OpenDialog1() { return m_openDialog1; }

public slots:
    void BtStartClick();
    void BtStopClick();
    void BtRecordClick();
    void SpeedButton4Click();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void setBusy(bool busy);

    std::unique_ptr<orlavo::MediaDevice> m_mediaPlayer1;
    Ui::Trcform *m_ui;
    QLabel *m_statusPanel0;
    QLabel *m_statusPanel1;
    orlavo::FileDialog m_saveDialog1;
    orlavo::FileDialog m_openDialog1;
};
