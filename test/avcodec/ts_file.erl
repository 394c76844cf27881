%% A minimal MPEG transport stream of one elementary stream, so that ffprobe's demuxer reads the
%% encoders' own DTS and PTS (both in 1/90000, the transport stream's clock).
-module(ts_file).
-export([write/4, offset/0]).

-define(PMT_PID, 16#1000).
-define(ES_PID, 16#100).
%% Timestamps are shifted up by this much: decoding starts before zero with B-frames.
-define(OFFSET, 180000).
%% The clock reference runs this far ahead of each access unit's decoding time.
-define(PCR_LEAD, 9000).

offset() -> ?OFFSET.

%% Kind: h264 | hevc (video packet terms, Config = parameter sets in Annex B) or aac (audio
%% packet terms, Config = AudioSpecificConfig).
write(Path, Kind, Config, Packets) ->
    {StreamType, StreamId} = stream(Kind),
    Units = [unit(Kind, Config, P) || P <- Packets],
    {Ts, _} = lists:mapfoldl(
                fun({Dts, Pts, Payload}, Cc) ->
                        Pes = pes(StreamId, Kind, Pts + ?OFFSET, Dts + ?OFFSET, Payload),
                        packetize(Pes, Dts + ?OFFSET - ?PCR_LEAD, Cc)
                end, 0, Units),
    ok = file:write_file(Path, [psi(0, pat()), psi(?PMT_PID, pmt(StreamType)) | Ts]).

stream(h264) -> {16#1B, 16#E0};
stream(hevc) -> {16#24, 16#E0};
stream(aac) -> {16#0F, 16#C0}.

unit(aac, Config, {Dts, Data}) ->
    {Dts, Dts, iolist_to_binary(media_files:adts_frame(Config, Data))};
unit(_Video, Config, {ok, Kind, Dts, Pts, _Wallclock, Data}) ->
    %% Parameter sets in front of every keyframe: the stream is decodable from there.
    Head = case Kind of keyframe -> Config; frame -> <<>> end,
    {Dts, Pts, iolist_to_binary([Head | media_files:annexb(Data)])}.

pes(StreamId, Kind, Pts, Dts, Payload) ->
    Header = <<2#10:2, 0:6, 2#11:2, 0:6, 10, (timestamp(2#0011, Pts))/binary,
               (timestamp(2#0001, Dts))/binary>>,
    Length = case Kind of aac -> byte_size(Header) + byte_size(Payload); _ -> 0 end,
    <<0, 0, 1, StreamId, Length:16, Header/binary, Payload/binary>>.

timestamp(Prefix, T) ->
    <<Prefix:4, (T bsr 30):3, 1:1, ((T bsr 15) band 16#7FFF):15, 1:1, (T band 16#7FFF):15, 1:1>>.

%% 188-byte packets; the first carries the clock reference.
packetize(Pes, Pcr, Cc) -> packetize(Pes, Pcr, 1, Cc, []).

packetize(<<>>, _Pcr, _Start, Cc, Acc) -> {lists:reverse(Acc), Cc};
packetize(Data, Pcr, Start, Cc, Acc) ->
    Room = case Pcr of none -> 184; _ -> 176 end,
    Take = min(Room, byte_size(Data)),
    <<Chunk:Take/binary, Rest/binary>> = Data,
    Packet = ts_packet(Start, Cc, Pcr, Chunk),
    packetize(Rest, none, 0, (Cc + 1) band 15, [Packet | Acc]).

ts_packet(Start, Cc, Pcr, Chunk) ->
    Fields = case Pcr of
                 none -> <<0>>;
                 _ -> <<16#10, Pcr:33, 16#3F:6, 0:9>>
             end,
    Free = 184 - byte_size(Chunk),
    Adaptation =
        case {Pcr, Free} of
            {none, 0} -> <<>>;
            {none, 1} -> <<0>>;
            _ ->
                Stuffing = binary:copy(<<16#FF>>, Free - 1 - byte_size(Fields)),
                <<(Free - 1), Fields/binary, Stuffing/binary>>
        end,
    Control = case Adaptation of <<>> -> 1; _ -> 3 end,
    <<16#47, 0:1, Start:1, 0:1, ?ES_PID:13, 0:2, Control:2, Cc:4, Adaptation/binary, Chunk/binary>>.

pat() ->
    section(0, 1, <<1:16, 2#111:3, ?PMT_PID:13>>).

pmt(StreamType) ->
    section(2, 1, <<2#111:3, ?ES_PID:13, 2#1111:4, 0:12,
                    StreamType, 2#111:3, ?ES_PID:13, 2#1111:4, 0:12>>).

section(TableId, Id, Body) ->
    Length = 5 + byte_size(Body) + 4,
    Section = <<TableId, 1:1, 0:1, 2#11:2, Length:12, Id:16, 2#11:2, 0:5, 1:1, 0, 0, Body/binary>>,
    <<Section/binary, (crc32(Section)):32>>.

psi(Pid, Section) ->
    Payload = <<0, Section/binary>>,
    Stuffing = binary:copy(<<16#FF>>, 184 - byte_size(Payload)),
    <<16#47, 0:1, 1:1, 0:1, Pid:13, 0:2, 1:2, 0:4, Payload/binary, Stuffing/binary>>.

%% CRC-32 of MPEG-2 sections: polynomial 04C11DB7, not reflected, no final inversion.
crc32(Bin) -> crc32(Bin, 16#FFFFFFFF).
crc32(<<>>, Crc) -> Crc;
crc32(<<B, Rest/binary>>, Crc) -> crc32(Rest, crc_bits(8, Crc bxor (B bsl 24))).

crc_bits(0, Crc) -> Crc;
crc_bits(N, Crc) ->
    Shifted = (Crc bsl 1) band 16#FFFFFFFF,
    crc_bits(N - 1, case Crc band 16#80000000 of 0 -> Shifted; _ -> Shifted bxor 16#04C11DB7 end).
