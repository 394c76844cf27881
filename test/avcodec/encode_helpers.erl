%% Inputs, calls and checks shared by the encoder suites.
-module(encode_helpers).
-include_lib("eunit/include/eunit.hrl").
-export([demuxer_check/5, yuv420/3, tone/4, await/1, encode/2, encode_pictures/2, encode_samples/2,
         tmp_path/1, ffprobe/2, packet_pts/1]).

%% A yuv420p picture whose luma gradient moves with I, so that consecutive pictures differ.
yuv420(W, H, I) ->
    Y = [binary:copy(<<((Row * 2 + I * 8) band 255)>>, W) || Row <- lists:seq(0, H - 1)],
    C = binary:copy(<<128>>, (W div 2) * (H div 2)),
    iolist_to_binary([Y, C, C]).

%% Samples of a 440 Hz tone, interleaved s16, from sample index First.
tone(Rate, Channels, First, Count) ->
    << <<V:16/little-signed>> || N <- lists:seq(First, First + Count - 1),
                                 V <- [round(8000 * math:sin(2 * math:pi() * 440 * N / Rate))],
                                 _ <- lists:seq(1, Channels) >>.

await({ref, Ref}) ->
    receive {Ref, Reply} -> Reply
    after 60000 -> error({no_reply, Ref})
    end;
await(Other) -> error({not_scheduled, Other}).

encode(Encoder, Args) -> await(apply(avcodec, encode0_nif, [Encoder | Args])).

%% One call per {Picture, Pts, Keyframe}, then a flush: every packet in output order.
encode_pictures(Encoder, Inputs) ->
    Packets = lists:append([begin
                                {ok, P, _Info} = encode(Encoder, [Pic, Pts, 0, Key, <<>>]),
                                P
                            end || {Pic, Pts, Key} <- Inputs]),
    {ok, Rest} = avcodec:flush_encoder0_nif(Encoder),
    Packets ++ Rest.

%% One call per {Samples, Pts}, then a flush.
encode_samples(Encoder, Inputs) ->
    Packets = lists:append([begin
                                {audio, P, _Info} = encode(Encoder, [Samples, Pts, 0, false, <<>>]),
                                P
                            end || {Samples, Pts} <- Inputs]),
    {ok, Rest} = avcodec:flush_encoder0_nif(Encoder),
    Packets ++ Rest.

tmp_path(Name) ->
    Dir = filename:join(os:getenv("TMPDIR", "/tmp"), "avcodec_tests_" ++ os:getpid()),
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    filename:join(Dir, Name).

%% ffprobe's entries as CSV lines; its complaints (standard error) come along and would not
%% parse as the expected fields.
ffprobe(Path, Args) ->
    Out = os:cmd("ffprobe -v error -of csv=p=0 " ++ Args ++ " '" ++ Path ++ "' 2>&1"),
    string:lexemes(Out, "\n").

packet_pts({ok, _Kind, _Dts, Pts, _Wallclock, _Data}) -> Pts.

%% Writes the packets into a transport stream and checks what ffprobe's demuxer and decoder
%% read back: the encoder's own DTS, PTS and key flags, the codec, the size, every picture.
demuxer_check(Name, Kind, Config, Packets, {Width, Height}) ->
    Path = tmp_path(Name ++ ".ts"),
    ok = ts_file:write(Path, Kind, Config, Packets),
    Off = ts_file:offset(),
    Expected = [{Pts + Off, Dts + Off, Key} || {ok, Key, Dts, Pts, _, _} <- Packets],
    Read = [begin
                [Pts, Dts, Flags | _] = string:split(Line, ",", all),
                {list_to_integer(Pts), list_to_integer(Dts), case Flags of "K" ++ _ -> keyframe; _ -> frame end}
            end || Line <- ffprobe(Path, "-f mpegts -show_entries packet=pts,dts,flags")],
    ?assertEqual(Expected, Read),
    %% (the stream is listed under its program too)
    Stream = lists:flatten(io_lib:format("~s,~B,~B,~B", [Kind, Width, Height, length(Packets)])),
    ?assertEqual([Stream], lists:usort(ffprobe(Path, "-f mpegts -count_frames -show_entries "
                                                     "stream=codec_name,width,height,nb_read_frames"))).
