# Sources like those people feed kelvo, made with ffmpeg for the tests of the docs' recipes and of
# the demo on a file (sourced, not run): a slow pan across a photograph (Debian's
# mate-backgrounds) with camera-like noise, as a phone records it, as a camera does, and as
# frames of RGB.

real_photo=/usr/share/backgrounds/mate/nature/LadyBird.jpg

# The pan at RATE frames a second, 320x180, noise changing from frame to frame: a filter graph
# from input 0 (the photograph, looped) to [v].
real_pan() {
    echo "[0:v]scale=640:-2,crop=320:180:x='iw*0.4+2*n':y='(ih-180)*0.45',noise=alls=10:allf=t:all_seed=7[pan]"
}

# phone_clip OUT: the pan as a phone's video (H.264, AAC, MP4): about 30 frames a second, no two
# frames the same time apart (jittered timestamps, 90 kHz), the video starting 166 ms after the
# audio, 2 seconds. ffmpeg's default conversion to Y4M repeats its first frame five times and
# repeats and drops others.
phone_clip() {
    ffmpeg -nostdin -v error -y -loop 1 -framerate 30 -i "$real_photo" -f lavfi -i "anoisesrc=r=48000:a=0.1:seed=3" \
        -filter_complex "$(real_pan);[pan]settb=1/90000,setpts='(N+0.45*sin(N*1.7))/30/TB+0.166/TB'[v]" \
        -map '[v]' -map 1:a -t 2 -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p \
        -fps_mode passthrough -enc_time_base 1:90000 -c:a aac -shortest "$1"
}

# camera_clip OUT: the pan as a camera's video (H.264, AAC, MP4): 25 frames a second, starting
# with its audio, 2 seconds.
camera_clip() {
    ffmpeg -nostdin -v error -y -loop 1 -framerate 25 -i "$real_photo" -f lavfi -i "anoisesrc=r=48000:a=0.1:seed=4" \
        -filter_complex "$(real_pan);[pan]null[v]" -map '[v]' -map 1:a -t 2 \
        -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -c:a aac -shortest "$1"
}

# rgb_frames DIR: 24 frames of RGB (8-bit PNG, DIR/0001.png on), 320x180: above, ffmpeg's HD
# colour bars, saturated colours that stand still (a conversion that is not undone exactly shows
# there); below, the pan, which moves.
rgb_frames() {
    mkdir -p "$1"
    ffmpeg -nostdin -v error -y -loop 1 -framerate 25 -i "$real_photo" -f lavfi -i "smptehdbars=s=320x90:r=25" \
        -filter_complex "$(real_pan);[pan]crop=320:90:0:45[low];[1:v][low]vstack,format=rgb24[v]" \
        -map '[v]' -frames:v 24 "$1/%04d.png"
}

# video_frames FILE: the frames of FILE's video as decoded.
video_frames() {
    ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$1"
}

# video_times FILE: the time of each frame of FILE's video, as decoded, in seconds, one a line.
video_times() {
    ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 "$1" | sed -n 's/,*$//; /./p'
}

# audio_packets FILE: the time of each packet of FILE's first audio stream, one a line.
audio_packets() {
    ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -of csv=p=0 "$1" | sed -n 's/,*$//; /./p'
}
