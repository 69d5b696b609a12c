import { googleCountryChosen, googleRegionChosen, type RegionsDraft } from "./forms";
import { RegionPicker } from "./RegionPicker";
import { useRegionName } from "./useRegionName";

/** The three pickers of a project's geography: Yandex region, Google country, Google region. */
export function RegionFields({ draft, onChange, disabled = false }: { draft: RegionsDraft; onChange(draft: RegionsDraft): void; disabled?: boolean }) {
  const countryName = useRegionName("google", draft.country.id, (id) => `Страна ID ${id}`);
  const country = { id: draft.country.id, name: countryName ?? draft.country.name };
  return (
    <>
      <RegionPicker label="Регион Яндекса" engine="yandex" value={draft.yandex} disabled={disabled} onChoose={(region) => onChange({ ...draft, yandex: { id: region.id, name: region.localizedName || region.name } })} />
      <RegionPicker label="Страна Google" engine="google" countries value={country} disabled={disabled} onChoose={(region) => onChange(googleCountryChosen(draft, region))} />
      <RegionPicker
        label="Регион Google"
        engine="google"
        countryId={draft.country.id}
        value={draft.google}
        disabled={disabled}
        onChoose={(region) => onChange(googleRegionChosen(draft, region))}
      />
    </>
  );
}
