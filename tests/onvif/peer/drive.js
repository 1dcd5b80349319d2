// Drives an ONVIF camera with the npm package "onvif" and prints what it saw as one JSON object:
//   node drive.js PORT USER PASSWORD
// connect (clock, capabilities, video sources, profiles), the stream URI of every profile, a PTZ
// move, stop, a preset set and gone to, the imaging settings read, set and read again, and the
// messages of a pull-point subscription's first pull. Any error
// ends the run with {"error": "..."} and exit status 1.
'use strict';
const { Cam } = require('onvif/promises');

async function main() {
  const [port, username, password] = process.argv.slice(2);
  const cam = new Cam({ hostname: '127.0.0.1', port: Number(port), username, password, timeout: 5000, autoconnect: false });
  await cam.connect();
  const out = { profiles: cam.profiles.map((p) => p.$.token), uris: [] };
  for (const token of out.profiles) out.uris.push((await cam.getStreamUri({ protocol: 'RTSP', profileToken: token })).uri);
  await cam.continuousMove({ x: -0.6, y: 0, zoom: 0 });
  out.moving = (await cam.getStatus({})).moveStatus;
  await cam.stop({ panTilt: true, zoom: true });
  await cam.setPreset({ presetName: '3' });
  out.presetToken = (await cam.getPresets({}))['3'];
  await cam.gotoPreset({ preset: out.presetToken });
  out.imagingBefore = await cam.getImagingSettings({});
  await cam.setImagingSettings({ brightness: 25, contrast: 80 });
  out.imagingAfter = await cam.getImagingSettings({});
  await cam.createPullPointSubscription();
  const pulled = await cam.pullMessages({ timeout: 1000, messageLimit: 10 });
  const messages = [].concat(pulled.notificationMessage || []);
  out.events = messages.map((m) => ({
    topic: m.topic._,
    item: m.message.message.data.simpleItem.$.Name,
    value: m.message.message.data.simpleItem.$.Value,
  }));
  console.log(JSON.stringify(out));
}

main().catch((e) => {
  console.log(JSON.stringify({ error: String(e && e.message ? e.message : e) }));
  process.exit(1);
});
